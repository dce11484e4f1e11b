#pragma once

#include "ICommandContext.h"
#include "LinkState.h"
#include "StationPlatform.h"

#include "SettingsController.h"
#include "logger.h"
#include "meslog.h"
#include "ntp_sysconf.h"
#include "records.h"
#include "station_types.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

class Base_Pin_Controller;
class IReceiver;
class ITransmitter;
class QThread;
class SIM5360_Controller;
class gpspos;
class rabbit_man;
class spectrum_server;
class tcp_reader;

// The station: reads the configuration, opens the logs, builds the board, the uplink reader,
// the broker links and the timers, publishes every received message and a heartbeat every
// 30 s, follows the link state and the alarms, and dispatches what arrives from the brokers.
// Lives on the main thread; the reader, the sender, the spectrum server and the GPS poller
// run in threads of their own that it owns.
class TOLVA : public QObject, public logger, public ICommandContext {
    Q_OBJECT
public:
    static constexpr int kHeartbeatMs = 30000;

    explicit TOLVA(const QString& path, const StationPlatform& platform = StationPlatform());
    ~TOLVA() override;

    TOLVA(const TOLVA&) = delete;
    TOLVA& operator=(const TOLVA&) = delete;

    static QString bs_type_to_str(BS_Type type);
    // "%1d%2h%3m%4s" of a duration in ms: days, then the hours, minutes and seconds left over.
    static QString uptime_text(qint64 ms);
    // A stored credential: Base64 of AES-256-CBC ciphertext. False when the value cannot be
    // that (not Base64, empty, or not whole 16-byte blocks).
    static bool decrypt_credential(const QByteArray& stored, QString* plain);
    // "amqp://user:pass@host//", or amqps when the user name ends with "tsl"; user and password
    // percent-encoded, the host as it is.
    static QString build_url(const QString& host, const QString& user, const QString& pass);

    // Ordered stop: heartbeat off, workers stopped and joined, their last messages taken in,
    // and every link that saves to disk saves what is not confirmed. Safe to call twice.
    void shutdown();

    // ICommandContext
    SettingsController& get_settingsController() override { return settingsCtrlr; }
    rabbit_man* get_rab_prim() override { return rab_prim; }
    rabbit_man* get_rab_sec() override { return rab_sec; }
    rabbit_man* get_rab_third() override { return rab_third; }
    QJsonObject& get_last_hb() override { return _last_hb; }
    meslog& get_meslog() override { return _meslog; }
    QTimer& get_receive_timer() override { return receive_timer; }
    QPair<double, double>& get_last_coords() override { return _last_coords; }
    bool is_time_sync_from_server_enabled() const override { return _do_time_sync_from_server; }
    qint64 get_usec_uptime() const override { return _uptime_timer.elapsed(); }
    QString get_uptime_str() const override { return uptime_text(_uptime_timer.elapsed()); }
    logger& station_log() override { return *this; }
    errlog& alarm_log() override;
    HostCommandRunner& runner() override { return *runner_; }
    void start_host(const QString& program, const QStringList& arguments, int timeoutMs, std::function<void()> ended) override;
    bool may_set_clock() const override { return may_set_clock_; }
    const SystemPaths& system_paths() const override { return platform_.paths; }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void run_later(int ms, std::function<void()> action) override;
    bool spectrum_frame(const QString& request, QByteArray* frame, int* waitMs) override;
    bool& eth0_restart_pending() override { return eth0_restart_pending_; }
    ntp_sysconf& ntp_editor() override { return *ntp_editor_; }

    spectrum_server* get_spectrum_server() { return s_server; }
    IReceiver* get_reader() { return reader; }
    ITransmitter* get_sender() { return sender; }
    BS_Type bs_type() const { return bs_type_; }
    qint32 get_base_id() const { return base_id; }
    bool binary_mode() const { return use_binary; }
    quint32 get_uplink_freq() const { return uplink_freq; }
    quint32 get_uplink_freq2() const { return uplink_freq2; }
    quint32 get_downlink_freq() const { return downlink_freq; }
    quint32 get_downlink_freq2() const { return downlink_freq2; }
    QString get_connection_path() const { return connection_path; }
    const LinkState& link_state() const { return link_state_; }
    std::shared_ptr<Base_Pin_Controller> get_pin_controller() const { return pin_ctrlr_; }

    // The two heartbeat forms as built by the last send_hart_beats (tests, "bsconfig").
    QJsonObject build_heartbeat(QJsonObject* no_dl);

signals:
    void stopReader();
    void stopSender();
    void stopSpectrumServer();
    // The reader's thread put the first record into an empty inbox.
    void messages_waiting();

public slots:
    void set_message(QSharedPointer<message_point> msg);
    void exit() override;
    void reboot() override;
    void restarteth0() override;
    void set_time_sync_from_server(bool on) override;
    void set_ntp_service_on_off(bool on) override;
    void alarm_from_receiver_in(const QString& text);
    void alarm_from_transmitter_in(const QString& text);
    void gps_position(QPair<double, double> pos);
    void wrongFirmwareVersion(quint32 fw);
    void readerFinished();
    void send_hart_beats();

    void messageReceived(const QByteArray& body, rabbit_man& link);
    void go_disconnected();
    void go_connected();
    void republish();

private:
    void configure_connection_path();
    void configure_rabbit_params();
    void didivuveve_for_new_firmware();
    void create_pin_controller();
    void init_AT86();
    void init_Axsem();
    void enable_SIM5360();
    void create_reader();
    void create_gateway_link();
    void configure_downlink_freqs();
    void create_dl_sender();
    void create_rabbits();
    void create_spectrum_server();
    void create_gps();
    void reinit_quabo();

    void setBinaryFlagToRabbits();
    void sendPayload(const QJsonObject& record);
    // The text is made only when a link publishes uplinks, and once for all of them.
    void sendPayload(const std::function<QByteArray()>& makeText);
    void sendHeartbeat(const QJsonObject& full, const QJsonObject& no_dl);
    void sendImmediately(const QJsonObject& reply, const QString& routing_key, rabbit_man* link);
    void processStateChanges(quint8 state);
    void apply(const LinkState::Actions& actions);
    void to_reader(const QString& text);
    quint8 reader_state();
    void run_host(const QString& command_line, int timeout_ms);
    void stop_thread(QThread*& thread, QObject* worker);
    void take_message(QSharedPointer<message_point> msg);  // on the reader's thread
    void take_waiting_messages();
    void line(const QString& text); // one log line with the time prefix and a line end
    void run_commands();
    void drop_commands();
    using CommandDone = std::function<void(const QJsonObject& reply, const QString& sender)>;
    // Starts a command; done gets its reply once the handler has answered and every host program
    // it started through start_host has ended. True when the reply waits for such a program.
    bool start_command(const QJsonObject& message, bool maySetClock, CommandDone done);
    // Answers a command that finds the queue full (in count, or in bytes for one of bytes), and
    // logs the first of each full spell.
    void refuse_command(const QJsonObject& message, rabbit_man& link, qint64 bytes);

    ITransmitter* sender = nullptr;
    QJsonObject _last_hb;
    rabbit_man* rab_prim = nullptr;
    rabbit_man* rab_sec = nullptr;
    rabbit_man* rab_third = nullptr;
    QTimer* hb_timer = nullptr;
    qint32 base_id = 0;
    bool use_binary = false;
    QString connection_path;
    QString rabbit_exchange;
    QString rabbit_routing_key;
    QString rabbit_vhost;
    QPair<double, double> _last_coords{0.0, 0.0};
    QDateTime _last_coords_dt;
    quint32 uplink_freq = 868800000;
    quint32 uplink_freq2 = 868800000;
    quint32 downlink_freq = 446000000;
    quint32 downlink_freq2 = 0;
    float LogOffset = 0.0f;
    spectrum_server* s_server = nullptr;
    IReceiver* reader = nullptr;
    std::unique_ptr<tcp_reader> gateway_link_;  // TCPBS: holds the transmitter half
    gpspos* gps_reader = nullptr;
    LinkState link_state_;
    QTimer receive_timer;
    meslog _meslog;
    SettingsController settingsCtrlr;
    bool _do_time_sync_from_server = true;
    std::shared_ptr<Base_Pin_Controller> pin_ctrlr_;
    BS_Type bs_type_ = Unknown_Type;
    std::shared_ptr<SIM5360_Controller> sim3560_ctrlr_;
    QElapsedTimer _uptime_timer;

    StationPlatform platform_;
    std::shared_ptr<HostCommandRunner> runner_;
    QThread* reader_thread = nullptr;
    QThread* sender_thread = nullptr;
    QThread* spectrum_thread = nullptr;
    QThread* gps_thread = nullptr;
    quint64 hb_counter_ = 0;
    bool shut_down_ = false;
    bool eth0_restart_pending_ = false;
    std::unique_ptr<ntp_sysconf> ntp_editor_;

    // Uplink records from the reader's thread, in order, until the main thread takes them.
    std::mutex inbox_mutex_;
    std::vector<QSharedPointer<message_point>> inbox_;
    // Records handed over by the reader and not yet handled here (the inbox and the batch taken
    // from it).
    std::atomic<qint64> inbox_waiting_{0};
    // The main link is connected and behind (rabbit_man::is_behind): gateway input is not read
    // until it has caught up. Set here, read by the gateway reader's thread.
    std::atomic<bool> main_link_behind_{false};
    void main_link_behind(bool behind);
    // Pauses since the last line about them (one line a minute at most).
    qint64 behind_pauses_ = 0;
    qint64 behind_line_ms_ = 0;
    bool behind_line_written_ = false;
    QElapsedTimer behind_clock_;

    // Commands run one at a time, in order of arrival; each reply goes back on its own link.
    // A command that waits keeps the compact JSON text of what its body decoded to, parsed again
    // when it runs: a parsed object of small array elements takes about 8 times that text.
    struct QueuedCommand {
        QJsonObject message; // of a command that found nothing to wait for
        QByteArray text;     // of a command that waits
        QPointer<rabbit_man> link;
        qint64 bytes = 0; // of the text it keeps
    };
    std::deque<QueuedCommand> commands_;
    // A long shell (up to 240 s) must not let the queue grow with whatever the broker sends:
    // neither in count nor, with bodies padded to the broker's limit, in memory.
    static constexpr std::size_t kMaxWaitingCommands = 64;
    static constexpr qint64 kMaxWaitingBytes = 64 * 1024 * 1024;
    qint64 waiting_bytes_ = 0;
    int refused_while_full_ = 0;
    bool command_running_ = false;
    bool running_commands_ = false;
    // Replaced when the queue is dropped, so that a late reply of a dropped command is not sent.
    std::shared_ptr<bool> commands_alive_ = std::make_shared<bool>(true);
    // The command being started, while its handler runs: what start_host ties its programs to.
    struct CommandHold;
    std::shared_ptr<CommandHold> starting_;
    bool may_set_clock_ = true;
    // A heartbeat's clock set is running: the heartbeats behind it feed the watchdog only, so
    // that a flood of them cannot start one host program each.
    bool hb_clock_set_running_ = false;
    // Links whose heartbeat time was ignored for want of the command right (logged once each).
    std::set<const rabbit_man*> hb_time_ignored_;
};
