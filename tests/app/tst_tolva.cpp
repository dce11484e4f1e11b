// The station core without a broker: construction by configuration, the uplink road on a
// simulated board, the heartbeat, broker input on a link, alarms, system actions and the stop.
#include "TOLVA.h"

#include "AesCipher.h"
#include "FpgaScenario.h"
#include "LogLines.h"
#include "PayloadText.h"
#include "RecordingHostCommandRunner.h"
#include "SimReceiverFpga.h"
#include "errlog.h"
#include "interfaces/IReceiver.h"
#include "interfaces/ITransmitter.h"
#include "interfaces/IVexaTransmitter.h"
#include "rabbit_man.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>

namespace {
// Nothing listens there: links stay down, and nothing a test does reaches a broker.
const char* const kNoBroker = "amqp://guest:guest@127.0.0.1:1/";

QByteArray cipherKey()
{
    return QCryptographicHash::hash(QByteArray("plmw5831zt0462cqaovkbrehs719f24u6ed"), QCryptographicHash::Sha256);
}

QByteArray cipherIv()
{
    return QCryptographicHash::hash(QByteArray("zq-TR-sample"), QCryptographicHash::Md5);
}

// How the configuration tool stores a credential.
QString enc(const QString& plain)
{
    AesCipher c(AesCipher::AES_256, AesCipher::CBC, AesCipher::ISO);
    return QString::fromLatin1(c.encode(plain.toUtf8(), cipherKey(), cipherIv()).toBase64());
}

// What the radio back-ends of a station under test were given, from the sender thread.
struct SentLog {
    std::mutex mutex;
    QList<quint32> modems;
    QStringList phys;
    QList<QByteArray> payloads;
    QThread* thread = nullptr;

    QList<quint32> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return modems;
    }
};

class RecordingBackend : public IVexaTransmitter {
public:
    // everyPhy: takes every phy name, as the serial modem does.
    RecordingBackend(std::shared_ptr<SentLog> log, quint32 id, bool everyPhy = false)
        : log_(std::move(log)), id_(id), everyPhy_(everyPhy)
    {
    }
    bool is_phy_supported(const QString& phy) override { return everyPhy_ || phy.startsWith(QLatin1String("DL_DBPSK")); }
    quint32 get_transmitter_id() override { return id_; }
    bool isBusy() override { return false; }
    QList<vexa_phy_channel_t> get_supported() override { return {DL_DBPSK_400_PROT_D}; }
    qint32 get_max_power() override { return 24; }
    bool sendDLMessage(dl_message_point* m, double) override
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->modems.append(m->modem_id);
        log_->phys.append(m->phy);
        log_->payloads.append(QByteArray(reinterpret_cast<const char*>(m->payload), m->payload_len));
        log_->thread = QThread::currentThread();
        return true;
    }
    bool sendAutocorr(quint32, quint32, qint32) override { return true; }
    void alarm_in(const QString&) override {}

private:
    std::shared_ptr<SentLog> log_;
    quint32 id_;
    bool everyPhy_;
};


template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(50);
    }
    return true;
}
} // namespace

class TestTolva : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void noConfigurationFile();
    void stepsWithoutBoardOrSenderAreSkipped_data();
    void stepsWithoutBoardOrSenderAreSkipped();
    void gatewayLink_data();
    void gatewayLink();
    void frequencies_data();
    void frequencies();
    void credentials_data();
    void credentials();
    void extraLinks_data();
    void extraLinks();
    void uptime_data();
    void uptime();
    void uplinkRoadAndHeartbeatOnSimulatedBoard();
    void brokerInputOnALink();
    void downlinkRequestsReachTheModem_data();
    void downlinkRequestsReachTheModem();
    void commandsRunOneAtATime();
    void hostCommandsHoldTheReplyNotTheLoop_data();
    void hostCommandsHoldTheReplyNotTheLoop();
    void heartbeatTimeNeedsCommandRights();
    void commandQueueBound();
    void useBinaryFromTheServerOnlyWithoutConfiguration();
    void systemActionsGoThroughTheRunner();
    void firmwareUpdateAtStart_data();
    void firmwareUpdateAtStart();
    void exitStopsInOrderAndKillsOnlyAsFallback();
    void senderOnItsOwnThread();
    void senderAlarmsReachTheAlarmLogWithoutReader();

private:
    QString writeIni(const QString& text);
    QByteArray log() const;
    StationPlatform platform();

    std::unique_ptr<QTemporaryDir> dir_;
    QString oldCwd_;
    std::shared_ptr<RecordingHostCommandRunner> runner_;
};

void TestTolva::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    oldCwd_ = QDir::currentPath();
    // Backups, the alarm log and the event log are written to the working directory.
    QDir::setCurrent(dir_->path());
    runner_ = std::make_shared<RecordingHostCommandRunner>();
}

void TestTolva::cleanup()
{
    QDir::setCurrent(oldCwd_);
    dir_.reset();
}

QString TestTolva::writeIni(const QString& text)
{
    const QString path = dir_->filePath("station.ini");
    QString ini = text;
    // Never the built-in default, the system log.
    if (!ini.contains("LOG_FILE_PATH="))
        ini.replace("[BASE_STATION]\n", "[BASE_STATION]\nLOG_FILE_PATH=station.log\n");
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(ini.toUtf8());
    return path;
}

QByteArray TestTolva::log() const
{
    QFile f(dir_->filePath("station.log"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

StationPlatform TestTolva::platform()
{
    StationPlatform p;
    p.runner = runner_;
    p.serverAddress = QHostAddress::LocalHost;
    p.spectrumPort = 0;
    p.paths = SystemPaths::under(dir_->path());
    return p;
}

void TestTolva::noConfigurationFile()
{
    // Unknown type, no board, no reader: the station still runs its links and commands.
    TOLVA station(dir_->filePath("missing.ini"), platform());
    QCOMPARE(station.bs_type(), Unknown_Type);
    QVERIFY(!station.get_pin_controller());
    QVERIFY(!station.get_reader());
    QVERIFY(!station.get_sender());
    QVERIFY(station.get_rab_prim());
    QVERIFY(!station.get_rab_sec());
    QCOMPARE(station.get_uplink_freq(), 868800000u);
    QCOMPARE(station.get_uplink_freq2(), 868800000u);
    QCOMPARE(station.get_downlink_freq(), 446000000u);
    QCOMPARE(station.get_downlink_freq2(), 0u);
    QCOMPARE(station.get_connection_path(), QString("amqp://:@//"));
    QVERIFY(!station.binary_mode());
    QVERIFY(!station.is_time_sync_from_server_enabled());

    QJsonObject noDl;
    const QJsonObject hb = station.build_heartbeat(&noDl);
    QVERIFY(!hb.contains("bs_type"));
    QCOMPARE(hb.value("receiver").toObject(), QJsonObject());
    QCOMPARE(hb.value("transmitter").toObject(), QJsonObject());
    QCOMPARE(noDl.value("transmitter").toObject(), (QJsonObject{{"enabled", false}}));
    QCOMPARE(hb.value("temperature").toInt(), -100);
    QVERIFY(runner_->commandLines().contains("/opt/vc/bin/vcgencmd measure_temp"));
    // Never fixed: the pair (0, 0) goes out.
    QCOMPARE(hb.value("latitude").toDouble(), 0.0);

    station.shutdown();
    station.shutdown();
}

void TestTolva::stepsWithoutBoardOrSenderAreSkipped_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("logged");

    QTest::newRow("unknown type, reader and sender on")
        << "BS_TYPE=SOMETHING_ELSE\nQORM=true\n" << int(Unknown_Type)
        << QStringList{"No pin controller: FPGA boot skipped", "Can't create reader! Unknown type of reader!",
                       "No reader: reader thread not started", "sender steps skipped"};
    QTest::newRow("gateway station, gateway link off, sender on")
        << "BS_TYPE=TCPBS_TYPE\nQORM=false\n" << int(TCPBS) << QStringList{"sender steps skipped"};
}

void TestTolva::stepsWithoutBoardOrSenderAreSkipped()
{
    QFETCH(QString, keys);
    QFETCH(int, type);
    QFETCH(QStringList, logged);
    // A readable file: the links and commands work, so the station can be repaired remotely.
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\n%1R_LOGIN=%2\n[TRANSMITTER]\nSEND_DL=true\n").arg(keys, kNoBroker)),
                  platform());
    QCOMPARE(int(station.bs_type()), type);
    QVERIFY(!station.get_pin_controller());
    QVERIFY(!station.get_reader());
    QVERIFY(!station.get_sender());
    QVERIFY(station.get_rab_prim());
    QCOMPARE(station.get_connection_path(), QString::fromLatin1(kNoBroker));
    for (const QString& text : logged)
        QVERIFY2(log().contains(text.toUtf8()), qPrintable(text));

    station.send_hart_beats();
    QCOMPARE(station.get_last_hb().value("receiver").toObject(), QJsonObject());
    station.messageReceived(R"({"modem_id":5,"payload":"01"})", *station.get_rab_prim());
    QVERIFY(log().contains("Error! BS don't has any transmitters!"));
    station.shutdown();
}

void TestTolva::gatewayLink_data()
{
    QTest::addColumn<bool>("sendDl");
    QTest::newRow("sender on") << true;
    QTest::newRow("sender off") << false;
}

void TestTolva::gatewayLink()
{
    // A TCPBS station with the reader on builds the gateway link: its receiving half is the
    // reader, its transmitting half the sender when SEND_DL is on. Built and destroyed under
    // ASan: each half is deleted once.
    QFETCH(bool, sendDl);
    StationPlatform p = platform();
    p.gatewayPort = 0;
    {
        TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=true\nR_LOGIN=%1\n"
                                              "[TRANSMITTER]\nSEND_DL=%2\n")
                                   .arg(kNoBroker, sendDl ? "true" : "false")),
                      p);
        QVERIFY(station.get_reader());
        QCOMPARE(station.get_reader()->info().fpga_info_.fpga_bs_type, TCPBS);
        QCOMPARE(bool(station.get_sender()), sendDl);
        if (sendDl)
            QCOMPARE(station.get_sender()->info().type, QString("TCPBS"));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Gateway server listening on 127.0.0.1:"), 10000);
        QVERIFY(!log().contains("sender steps skipped"));
        station.send_hart_beats();
        QCOMPARE(station.get_last_hb().value("receiver").toObject().isEmpty(), false);
        station.shutdown();
    }
}

void TestTolva::frequencies_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<quint32>("ul1");
    QTest::addColumn<quint32>("ul2");
    QTest::addColumn<quint32>("dl1");
    QTest::addColumn<quint32>("dl2");

    QTest::newRow("defaults") << "" << 868800000u << 868390400u << 446000000u << 0u;
    QTest::newRow("REV_LO false") << "[ADF4350]\nREV_LO=false\n" << 868800000u << 869209600u << 446000000u << 0u;
    QTest::newRow("UL_FREQ 0 falls back for both bands") << "UL_FREQ=0\n" << 868800000u << 868390400u << 446000000u << 0u;
    QTest::newRow("UL_FREQ 869000000") << "UL_FREQ=869000000\n" << 869000000u << 868590400u << 446000000u << 0u;
    QTest::newRow("IF_FREQ 0") << "IF_FREQ=0\n" << 868800000u << 868800000u << 446000000u << 0u;
    QTest::newRow("two downlink frequencies")
        << "[TRANSMITTER]\nDL_FREQS=446100000,446200000\n" << 868800000u << 868390400u << 446100000u << 446200000u;
}

void TestTolva::frequencies()
{
    QFETCH(QString, keys);
    QFETCH(quint32, ul1);
    QFETCH(quint32, ul2);
    QFETCH(quint32, dl1);
    QFETCH(quint32, dl2);
    // A gateway station with its gateway link off needs no board.
    const QString group = keys.startsWith('[') ? keys : QString();
    const QString inBase = keys.startsWith('[') ? QString() : keys;
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=7\nR_LOGIN=%1\n%2%3")
                               .arg(kNoBroker, inBase, group)),
                  platform());
    QCOMPARE(station.bs_type(), TCPBS);
    QCOMPARE(station.get_uplink_freq(), ul1);
    QCOMPARE(station.get_uplink_freq2(), ul2);
    QCOMPARE(station.get_downlink_freq(), dl1);
    QCOMPARE(station.get_downlink_freq2(), dl2);
    QVERIFY(!station.get_spectrum_server());
    QVERIFY(!station.get_reader());
}

void TestTolva::credentials_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("logged");

    QTest::newRow("plain")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("broker.example:5672"), enc("station"), enc("s3cret"))
        << "amqp://station:s3cret@broker.example:5672//" << "";
    QTest::newRow("user ending in tsl takes TLS")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("h:5671"), enc("stationtsl"), enc("p"))
        << "amqps://stationtsl:p@h:5671//" << "";
    QTest::newRow("upper-case TSL does not")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("h"), enc("stationTSL"), enc("p"))
        << "amqp://stationTSL:p@h//" << "";
    QTest::newRow("a 16-byte password is stored without padding")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("h"), enc("u"), enc("0123456789abcdef"))
        << "amqp://u:0123456789abcdef@h//" << "";
    QTest::newRow("damaged password counts as absent")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=not*base64\n").arg(enc("h"), enc("u"))
        << "amqp://u:@h//" << "cannot decrypt R_PASS";
    QTest::newRow("ragged ciphertext counts as absent")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=QUJD\n").arg(enc("h"), enc("u"))
        << "amqp://u:@h//" << "cannot decrypt R_PASS";
    QTest::newRow("password naming another host is percent-encoded")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("h"), enc("u@x"), enc("x@evil.example:5672/#?"))
        << "amqp://u%40x:x%40evil.example%3A5672%2F%23%3F@h//" << "";
    QTest::newRow("percent sequence taken literally")
        << QStringLiteral("R_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("h"), enc("u"), enc("%41"))
        << "amqp://u:%2541@h//" << "";
    QTest::newRow("R_LOGIN wins")
        << QStringLiteral("R_LOGIN=amqp://a:b@c:1/\nR_HOST=broken\n") << "amqp://a:b@c:1/" << "";
}

void TestTolva::credentials()
{
    QFETCH(QString, keys);
    QFETCH(QString, url);
    QFETCH(QString, logged);
    TOLVA station(writeIni("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nLOG_FILE_PATH=station.log\n" + keys), platform());
    QCOMPARE(station.get_connection_path(), url);
    if (!logged.isEmpty())
        QVERIFY2(log().contains(logged.toUtf8()), log().constData());
    else
        QVERIFY(!log().contains("cannot decrypt"));
}

void TestTolva::extraLinks_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("made");
    QTest::addColumn<QString>("url");
    QTest::newRow("enabled with R_LOGIN") << "ENABLE=true\nR_LOGIN=amqp://x:y@z:1/\n" << true << "amqp://x:y@z:1/";
    QTest::newRow("disabled with R_LOGIN") << "ENABLE=false\nR_LOGIN=amqp://x:y@z:1/\n" << false << "";
    QTest::newRow("enabled with credentials")
        << QStringLiteral("ENABLE=true\nR_HOST=%1\nR_USER=%2\nR_PASS=%3\n").arg(enc("h2"), enc("u2"), enc("p2")) << true
        << "amqp://u2:p2@h2//";
    QTest::newRow("enabled, damaged host") << "ENABLE=true\nR_HOST=###\n" << false << "";
    QTest::newRow("enabled, nothing to connect to") << "ENABLE=true\n" << false << "";
}

void TestTolva::extraLinks()
{
    QFETCH(QString, group);
    QFETCH(bool, made);
    QFETCH(QString, url);
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nR_LOGIN=%1\n[SECONDARY_RABBIT]\n%2"
                                          "[THIRD_RABBIT]\n%2")
                               .arg(kNoBroker, group)),
                  platform());
    QCOMPARE(station.get_rab_sec() != nullptr, made);
    QCOMPARE(station.get_rab_third() != nullptr, made);
    if (made) {
        QCOMPARE(station.get_rab_sec()->get_connection_path(), url);
        QCOMPARE(station.get_rab_third()->get_connection_path(), url);
    }
}

void TestTolva::uptime_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0d0h0m0s";
    QTest::newRow("25h 1m 1s") << qint64((25 * 3600 + 61) * 1000LL) << "1d1h1m1s";
    QTest::newRow("just under a day") << qint64(86399999) << "0d23h59m59s";
    QTest::newRow("400 days") << qint64(400LL * 86400000 + 1000) << "400d0h0m1s";
}

void TestTolva::uptime()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(TOLVA::uptime_text(ms), text);
}

void TestTolva::uplinkRoadAndHeartbeatOnSimulatedBoard()
{
    SimReceiverFpga fpga;
    FpgaScenario scenario;
    QString error;
    QVERIFY2(FpgaScenario::parse(
                 "set firmware 720\n"
                 "set fft_word 0x0021019A\n"
                 "set bitrate_mask 0x00FF0F03\n"
                 "at 300 message low type=D id=0x00A1B2 payload=0102030405060708 rate=50 freq=200 rssi=0x100000\n"
                 "at 300 message low type=D id=0x00A1B2 payload=0102030405060708 rate=50 freq=200 rssi=0x400000\n"
                 "at 300 message low type=D id=0x000077 payload=0102030405060708 rate=50 crc=bad\n"
                 "at 900 message high type=E id=0x12345678 iter=5 payload=1112131415161718 mic=0xABCDEF rate=3200 freq=10 rssi=0x100000\n",
                 scenario, &error),
             qPrintable(error));
    fpga.play(scenario);

    StationPlatform p = platform();
    p.pinWorker = [&fpga]() -> std::unique_ptr<BasePinWorker> { return std::make_unique<SimFpgaPinWorker>(fpga, QORM); };
    {
        TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=QORM_TYPE\nBS_ID=99\nLOG_FILE_PATH=station.log\n"
                                              "MODE=test\nR_LOGIN=%1\n")
                                   .arg(kNoBroker)),
                      p);
        QVERIFY(station.get_pin_controller());
        QVERIFY(station.get_reader());
        QVERIFY(station.get_spectrum_server());
        QVERIFY(fpga.boots() >= 1);

        auto rows = [&station] {
            return station.get_meslog().select(QDateTime::fromSecsSinceEpoch(0), QDateTime::currentDateTime().addDays(1),
                                               {}, {}, 100);
        };
        QVERIFY2(waitUntil([&] { return rows().size() >= 2; }, 30000), log().right(3000).constData());
        QTest::qWait(500);
        QList<qint64> ids;
        for (const QJsonValue& v : rows()) {
            const QJsonObject row = v.toObject();
            ids << row.value("modem_id").toVariant().toLongLong();
            // The road sets the phy before logging: D at 50 is 21, E at 3200 is 32.
            QVERIFY2(row.value("phy").toString() == "21" || row.value("phy").toString() == "32",
                     qPrintable(row.value("phy").toString()));
        }
        std::sort(ids.begin(), ids.end());
        // The two copies folded into one; the corrupt record never arrived.
        QCOMPARE(ids, (QList<qint64>{0x00A1B2, 0x12345678}));
        QVERIFY(log().contains("ID=A1B2"));
        QVERIFY(log().contains("Expected FREQ = "));

        QJsonObject noDl;
        const QJsonObject hb = station.build_heartbeat(&noDl);
        QCOMPARE(hb.value("bs_type").toString(), QString("QORM"));
        QCOMPARE(hb.value("mode").toString(), QString("test"));
        QCOMPARE(hb.value("bs_id").toInt(), 99);
        QCOMPARE(hb.value("receiver").toObject().value("enabled").toBool(), true);
        QCOMPARE(hb.value("bs_revisions").toObject().value("fpga_rev").toInt(), 720);
        QCOMPARE(hb.value("transmitter").toObject(), QJsonObject());
        QCOMPARE(noDl.value("transmitter").toObject(), (QJsonObject{{"enabled", false}}));

        // Door events reach the alarm log on a station without a sender.
        emit station.get_reader()->alarm_out("EVENT_DOOR_OPENED");
        auto doorAlarms = [] {
            int n = 0;
            for (const QJsonValue& v : errlog::instance().select(QDateTime::fromSecsSinceEpoch(0),
                                                                 QDateTime::currentDateTime().addDays(1), 100))
                n += v.toObject().value("alarm_code").toInt() == 29;
            return n;
        };
        QVERIFY(waitUntil([&] { return doorAlarms() == 1; }, 5000));

        station.shutdown();
        QVERIFY(!station.get_reader());
        QVERIFY(!station.get_spectrum_server());
        QVERIFY(log().contains("Stopped"));
    }
}

void TestTolva::brokerInputOnALink()
{
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=1234\n"
                                          "LOG_FILE_PATH=station.log\nR_LOGIN=%1\n"
                                          "[SECONDARY_RABBIT]\nENABLE=true\nR_LOGIN=%1\nHAS_UL=true\n")
                               .arg(kNoBroker)),
                  platform());
    rabbit_man& main = *station.get_rab_prim();
    rabbit_man& second = *station.get_rab_sec();
    QVERIFY(!second.has_cmd() && !second.has_dl());

    station.messageReceived(R"({"msg_type":"hb","sharded":4})", main);
    QCOMPARE(main.get_full_routing_key(), QString("backend.vexa_uplink_2"));
    QVERIFY(log().contains("Info: received heartbeat with sharded=4\n"));
    station.messageReceived(R"({"msg_type":"hb"})", main);
    QCOMPARE(main.get_full_routing_key(), QString("backend.vexa_uplink"));

    station.messageReceived(R"({"msg_type":"admin","data":{"cmd":"ls"}})", second);
    QVERIFY(log().contains("Rabbit man has no cmd access!\n"));
    const int refusals = log().count("Rabbit man has no cmd access!");
    station.messageReceived(R"({"msg_type":"admin"})", second);
    QCOMPARE(log().count("Rabbit man has no cmd access!"), refusals + 1);

    station.messageReceived(R"({"modem_id":5,"payload":"01"})", second);
    QVERIFY(log().contains("Rabbit man has no downlink access!\n"));
    station.messageReceived(R"({"modem_id":5,"payload":"01"})", main);
    QVERIFY(log().contains("Error! BS don't has any transmitters!\n"));
    // A text field no valid request has is refused in one short line, nothing of it logged:
    // the lines that name the modem or hold a piece of the text.
    const int before = log().size();
    station.messageReceived(QByteArray(R"({"modem_id":5,"phy":")") + QByteArray(40 * 1024 * 1024, 'P') + "\"}", main);
    const QByteArray refusal = linesNaming(log().mid(before), {"modem 5", QByteArray(64, 'P')});
    QVERIFY2(refusal.size() < 200, refusal.left(300).constData());
    QVERIFY2(refusal.contains("Downlink request for modem 5 refused: phy of 41943040 characters"), refusal.constData());
    station.messageReceived(R"({"use_pb":false})", main);
    QVERIFY(log().contains("Broker message dropped"));
    station.messageReceived(QByteArray("\x08\xff\xff", 3), main);
    QVERIFY(log().contains("Binary2Json error: "));
}

// Downlink requests from the broker on a QORM station whose serial modem takes every phy: a
// payload written with separators goes out byte-exact; one with more hex digits than a frame
// takes, or a text longer than any payload text, is refused in one short line; a version-0
// request without "phy" (a legacy sender's form) reaches the modem.
void TestTolva::downlinkRequestsReachTheModem_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("sent");    // payload the modem gets; null: refused
    QTest::addColumn<QByteArray>("refusal"); // the refusal line's text
    const auto request = [](const QString& key, const QString& text, const QString& more = QString()) {
        return QStringLiteral("{\"modem_id\":5,\"phy\":\"DL_PSK_500\",\"vexa_ver\":1,\"%1\":\"%2\"%3}")
            .arg(key, text, more)
            .toUtf8();
    };
    const QByteArray refused = "Downlink request for modem 5 refused: ";
    QTest::newRow("256 digits") << request("payload", payloadText(128, "")) << payloadBytes(128) << QByteArray();
    QTest::newRow("128 bytes with ':'") << request("payload", payloadText(128, ":")) << payloadBytes(128) << QByteArray();
    QTest::newRow("128 bytes with ' '") << request("payload", payloadText(128, " ")) << payloadBytes(128) << QByteArray();
    QTest::newRow("257 digits") << request("payload", payloadText(128, "") + "0") << QByteArray()
                                << refused + "payload of 257 hexadecimal digits, more than the largest frame takes (128 bytes, 256 digits)";
    QTest::newRow("2,000 characters") << request("payload", "0102" + QString(1996, ' ')) << QByteArray()
                                      << refused + "payload of 2000 characters, longer than any payload text (1024)";
    QTest::newRow("placeholder of 257 digits") << request("placeholder", payloadText(128, "") + "0", ",\"payload\":\"01\"")
                                               << QByteArray()
                                               << refused + "placeholder of 257 hexadecimal digits, more than the largest frame takes (128 bytes, 256 digits)";
    QTest::newRow("40 MiB") << request("payload", QString(40 * 1024 * 1024, '0')) << QByteArray()
                            << refused + "payload of 41943040 characters, longer than any payload text (1024)";
    QTest::newRow("version 0 without phy") << QByteArray(R"({"modem_id":5,"payload":"a1b2","vexa_ver":0})")
                                           << QByteArray("\xa1\xb2", 2) << QByteArray();
}

void TestTolva::downlinkRequestsReachTheModem()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, refusal);
    SimReceiverFpga fpga;
    auto modem = std::make_shared<SentLog>();
    StationPlatform p = platform();
    p.pinWorker = [&fpga]() -> std::unique_ptr<BasePinWorker> { return std::make_unique<SimFpgaPinWorker>(fpga, QORM); };
    p.downlinkBackends = [modem](DownlinkSlot slot, const DownlinkBackendContext&) -> std::unique_ptr<IVexaTransmitter> {
        if (slot == DownlinkSlot::SerialModem)
            return std::make_unique<RecordingBackend>(modem, 0x123456, true);
        return nullptr;
    };
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=QORM_TYPE\nBS_ID=99\nLOG_FILE_PATH=station.log\n"
                                          "R_LOGIN=%1\n[TRANSMITTER]\nSEND_DL=true\nDIG_MOD=false\nAUTO_CORRECTION=false\n")
                               .arg(kNoBroker)),
                  p);
    QVERIFY(station.get_sender());
    const int before = log().size();
    station.messageReceived(body, *station.get_rab_prim());
    if (sent.isNull()) {
        // The reader's and the sender's threads write meanwhile: only the lines that name the
        // request count, by its modem or by 64 characters of the long text every refused row
        // carries in the middle of its body.
        const QByteArray written = log().mid(before);
        const QByteArray named = linesNaming(written, {"modem 5", body.mid(body.size() / 2, 64)});
        QVERIFY2(named.size() < 200, named.left(300).constData());
        QVERIFY2(named.contains(refusal + "\n"), written.right(3000).constData());
        QTest::qWait(100);
        QVERIFY(modem->get().isEmpty());
    } else {
        QVERIFY2(waitUntil([&] { return modem->get() == QList<quint32>{5}; }, 10000), log().right(2000).constData());
        std::lock_guard<std::mutex> lock(modem->mutex);
        QCOMPARE(modem->payloads.first(), sent);
    }
    station.shutdown();
}

// A shell command does not hold up the event loop; the next command waits for its reply, a
// heartbeat does not; shutdown drops what still runs.
void TestTolva::commandsRunOneAtATime()
{
    runner_->setHoldStarts(true);
    auto station = std::make_unique<TOLVA>(
        writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=1234\nLOG_FILE_PATH=station.log\nR_LOGIN=%1\n")
                     .arg(kNoBroker)),
        platform());
    rabbit_man& main = *station->get_rab_prim();
    runner_->clear();
    auto admin = [](const char* id, const char* request) {
        return QJsonDocument(QJsonObject{{"msg_type", "admin"}, {"cmd_id", id}, {"sender", "srv"}, {"data", QJsonObject{{"request", request}}}})
            .toJson(QJsonDocument::Compact);
    };
    station->messageReceived(admin("1", "first"), main);
    station->messageReceived(admin("2", "second"), main);
    QCOMPARE(runner_->commandLines(), QStringList{"/bin/sh -c first"});

    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 10000);

    station->get_receive_timer().stop();
    station->messageReceived(R"({"msg_type":"hb","sender":"srv"})", main);
    QVERIFY(station->get_receive_timer().isActive());

    QVERIFY(runner_->completeStart(HostCommandResult{true, 0, false, "one"}));
    QVERIFY(log().contains("Admin request result: \none"));
    QCOMPARE(runner_->commandLines(), (QStringList{"/bin/sh -c first", "/bin/sh -c second"}));
    QVERIFY(runner_->completeStart(HostCommandResult{true, 0, false, "two"}));
    QVERIFY(log().contains("Admin request result: \ntwo"));

    // A TCPBS station has no spectrum server.
    QByteArray frame("x");
    int waitMs = -1;
    QVERIFY(!station->spectrum_frame(QStringLiteral("fft/10/1/8/125000"), &frame, &waitMs));

    station->messageReceived(admin("3", "third"), main);
    QCOMPARE(runner_->heldStarts(), 1);
    station.reset();
    QCOMPARE(runner_->heldStarts(), 0);
}

namespace {
QByteArray command(const QString& type, const QString& id, const QJsonObject& data)
{
    return QJsonDocument(QJsonObject{{"msg_type", type}, {"cmd_id", id}, {"sender", "srv"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

// A server heartbeat whose time is an hour ahead of the station's clock.
QByteArray heartbeatAhead(qint64* seconds)
{
    *seconds = QDateTime::currentSecsSinceEpoch() + 3600;
    return QJsonDocument(QJsonObject{{"msg_type", "hb"}, {"sender", "srv"}, {"s_time", double(*seconds)}}).toJson(QJsonDocument::Compact);
}
} // namespace

// A command whose host program takes its time is answered (and the queue moves on) only after
// the program has ended, while the event loop and heartbeats go on.
void TestTolva::hostCommandsHoldTheReplyNotTheLoop_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<QString>("hostCommand");
    QTest::newRow("timeconfig set_utc") << "timeconfig" << QJsonObject{{"cmd", "set_utc"}, {"timestamp", 2000000000}}
                                        << "sudo date +%s -s @2000000000";
    QTest::newRow("gpsconfig ntp_on") << "gpsconfig" << QJsonObject{{"cmd", "ntp_on"}} << "sudo /etc/init.d/ntp restart";
    QTest::newRow("ntpconfig set") << "ntpconfig" << QJsonObject{{"cmd", "set"}, {"pool", true}} << "sudo /etc/init.d/ntp restart";
    QTest::newRow("bsconfig change_params ntp") << "bsconfig" << QJsonObject{{"cmd", "change_params"}, {"ntp", true}}
                                                << "sudo service ntp start";
}

void TestTolva::hostCommandsHoldTheReplyNotTheLoop()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, data);
    QFETCH(QString, hostCommand);
    runner_->setHoldStarts(true);
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=1234\nTIME_SYNC=true\nR_LOGIN=%1\n")
                               .arg(kNoBroker)),
                  platform());
    rabbit_man& main = *station.get_rab_prim();
    runner_->clear();

    station.messageReceived(command(type, "slow", data), main);
    QCOMPARE(runner_->commandLines(), QStringList{hostCommand});
    station.messageReceived(command("admin", "next", QJsonObject{{"request", "next"}}), main);
    QCOMPARE(runner_->commandLines(), QStringList{hostCommand});

    // The event loop runs, and a heartbeat is taken at once, its clock set started beside.
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 10000);
    station.get_receive_timer().stop();
    qint64 serverTime = 0;
    station.messageReceived(heartbeatAhead(&serverTime), main);
    QVERIFY(station.get_receive_timer().isActive());
    const QString firstSet = QStringLiteral("sudo date +%s -s @%1").arg(serverTime);
    QCOMPARE(runner_->commandLines(), (QStringList{hostCommand, firstSet}));
    // Heartbeats behind a running clock set feed the watchdog but start no second one.
    station.get_receive_timer().stop();
    station.messageReceived(heartbeatAhead(&serverTime), main);
    QVERIFY(station.get_receive_timer().isActive());
    QCOMPARE(runner_->commandLines(), (QStringList{hostCommand, firstSet}));

    // Only the end of the slow command's program lets the next command start.
    QVERIFY(runner_->completeStart(HostCommandResult{true, 0, false, ""}));
    QCOMPARE(runner_->commandLines(), (QStringList{hostCommand, firstSet, "/bin/sh -c next"}));
    QVERIFY(runner_->completeStart(HostCommandResult{true, 0, false, ""}));
    QVERIFY(runner_->completeStart(HostCommandResult{true, 0, false, ""}));
    QCOMPARE(runner_->heldStarts(), 0);
    // With that clock set ended, the next heartbeat sets the clock again.
    station.messageReceived(heartbeatAhead(&serverTime), main);
    QCOMPARE(runner_->commandLines().last(), QStringLiteral("sudo date +%s -s @%1").arg(serverTime));
    QCOMPARE(runner_->heldStarts(), 1);
}

// Downlink rights alone keep a link alive through "hb" but never move the clock.
void TestTolva::heartbeatTimeNeedsCommandRights()
{
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=1234\nTIME_SYNC=true\n"
                                          "LOG_FILE_PATH=station.log\nR_LOGIN=%1\n"
                                          "[SECONDARY_RABBIT]\nENABLE=true\nR_LOGIN=%1\nHAS_DL=true\n")
                               .arg(kNoBroker)),
                  platform());
    rabbit_man& main = *station.get_rab_prim();
    rabbit_man& downlinkOnly = *station.get_rab_sec();
    QVERIFY(downlinkOnly.has_dl() && !downlinkOnly.has_cmd());
    runner_->clear();
    const QByteArray ignored = "Heartbeat time ignored: a link without command rights does not set the clock";

    qint64 serverTime = 0;
    for (int i = 0; i < 3; ++i) {
        station.get_receive_timer().stop();
        station.messageReceived(heartbeatAhead(&serverTime), downlinkOnly);
        QVERIFY(station.get_receive_timer().isActive());
    }
    QCOMPARE(runner_->commandLines(), QStringList());
    QCOMPARE(log().count(ignored), 1);

    station.messageReceived(heartbeatAhead(&serverTime), main);
    QCOMPARE(runner_->commandLines(), QStringList{QStringLiteral("sudo date +%s -s @%1").arg(serverTime)});
    QCOMPARE(log().count(ignored), 1);
}

// Behind a long shell at most 64 commands wait; the others are refused at once, and the log
// says so once per full spell.
void TestTolva::commandQueueBound()
{
    runner_->setHoldStarts(true);
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=1234\nR_LOGIN=%1\n").arg(kNoBroker)),
                  platform());
    rabbit_man& main = *station.get_rab_prim();
    runner_->clear();
    auto admin = [](int i) { return command("admin", QString::number(i), QJsonObject{{"request", QStringLiteral("c%1").arg(i)}}); };
    for (int i = 0; i <= 66; ++i)
        station.messageReceived(admin(i), main);
    const QByteArray full = "Command queue full (64 waiting): commands are refused until one is done";
    QCOMPARE(log().count(full), 1);

    QStringList expected;
    for (int i = 0; i <= 64; ++i) {
        expected << QStringLiteral("/bin/sh -c c%1").arg(i);
        QCOMPARE(runner_->commandLines(), expected);
        QVERIFY(runner_->completeStart(HostCommandResult{true, 0, false, ""}));
    }
    QCOMPARE(runner_->heldStarts(), 0);
    QVERIFY(log().contains("Command queue has room again; 2 commands were refused while it was full"));

    // Room again: a command is queued and run as before.
    station.messageReceived(admin(67), main);
    QCOMPARE(runner_->commandLines().last(), QString("/bin/sh -c c67"));
}

void TestTolva::useBinaryFromTheServerOnlyWithoutConfiguration()
{
    {
        // USE_BINARY defaults to true in a file that was read: the server cannot switch it off.
        TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nR_LOGIN=%1\n").arg(kNoBroker)),
                      platform());
        QVERIFY(station.binary_mode());
        station.messageReceived(R"({"msg_type":"hb","use_pb":false})", *station.get_rab_prim());
        QVERIFY(station.binary_mode());
    }
    {
        TOLVA station(dir_->filePath("none.ini"), platform());
        QVERIFY(!station.binary_mode());
        station.messageReceived(R"({"msg_type":"hb","use_pb":true})", *station.get_rab_prim());
        QVERIFY(station.binary_mode());
        station.messageReceived(R"({"msg_type":"hb","use_pb":1})", *station.get_rab_prim());
        QVERIFY(!station.binary_mode());
    }
}

void TestTolva::systemActionsGoThroughTheRunner()
{
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nR_LOGIN=%1\n").arg(kNoBroker)),
                  platform());
    runner_->clear();
    station.reboot();
    station.restarteth0();
    station.set_ntp_service_on_off(true);
    station.set_ntp_service_on_off(false);
    QCOMPARE(runner_->commandLines(), (QStringList{"sudo reboot", "sudo ifdown eth0", "sudo ifup eth0",
                                                   "sudo service ntp start", "sudo service ntp stop"}));
    QList<int> waits;
    for (const auto& call : runner_->calls())
        waits << call.timeoutMs;
    QCOMPARE(waits, (QList<int>{30000, 10000, 10000, 5000, 5000}));
    station.set_time_sync_from_server(true);
    QVERIFY(station.is_time_sync_from_server_enabled());
}

void TestTolva::firmwareUpdateAtStart_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("logged");
    // The key's presence is the switch, whatever its value.
    QTest::newRow("UPDATE_ARTIX_ON_START=false")
        << "UPDATE_ARTIX_ON_START=false\n" << QStringList{"sudo killall qormupdate", "sudo ./didivuveve -cs 0 -wifany"}
        << "Run qormupdate";
    QTest::newRow("no UPDATE_ARTIX_ON_START") << "" << QStringList() << "didivuveve not killed";
}

void TestTolva::firmwareUpdateAtStart()
{
    QFETCH(QString, key);
    QFETCH(QStringList, commands);
    QFETCH(QString, logged);
    SimReceiverFpga fpga;
    StationPlatform p = platform();
    p.pinWorker = [&fpga]() -> std::unique_ptr<BasePinWorker> { return std::make_unique<SimFpgaPinWorker>(fpga, QORM_LTE); };
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=QORM_LTE_TYPE\nQORM=false\n%1"
                                          "LOG_FILE_PATH=station.log\nR_LOGIN=%2\n")
                               .arg(key, kNoBroker)),
                  p);
    QStringList update;
    for (const QString& line : runner_->commandLines()) {
        if (line.contains("qormupdate") || line.contains("didivuveve"))
            update << line;
    }
    QCOMPARE(update, commands);
    if (!commands.isEmpty())
        QCOMPARE(runner_->calls().at(1).timeoutMs, 360000);
    QVERIFY(log().contains(logged.toUtf8()));
    QVERIFY(log().contains("Axsem inited"));
    QVERIFY(!station.get_reader());
}

void TestTolva::exitStopsInOrderAndKillsOnlyAsFallback()
{
    StationPlatform p = platform();
    p.exitKillDelayMs = 200;
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nSAVE_TO_DISK=true\nR_LOGIN=%1\n"
                                          "[SECONDARY_RABBIT]\nENABLE=true\nR_LOGIN=%1\nHAS_UL=true\nHAS_DL=true\n")
                               .arg(kNoBroker)),
                  p);
    runner_->clear();
    station.exit();
    for (rabbit_man* link : {station.get_rab_prim(), station.get_rab_sec()}) {
        QVERIFY(!link->has_ul());
        QVERIFY(!link->has_dl());
    }
    QVERIFY(log().contains("main link: 0 unconfirmed records saved to disk"));
    QVERIFY(!log().contains("secondary link:")); // it does not save to disk
    QVERIFY(log().contains("Stopped"));
    QVERIFY(runner_->commandLines().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(runner_->commandLines(), QStringList{"sudo killall TOLVAR"}, 10000);
    QCOMPARE(runner_->calls().first().timeoutMs, 30000);
}

void TestTolva::senderOnItsOwnThread()
{
    // The station's own modem id is 0x123456; its echo comes back on the uplink frequency
    // less 1000 Hz, as the autocorrection sends it.
    SimReceiverFpga fpga;
    FpgaScenario scenario;
    QString error;
    QVERIFY2(FpgaScenario::parse("at 300 message low type=D id=0x123456 payload=0000000000000000 rate=50 freq=0 rssi=0x100000\n"
                                 "at 300 message low type=D id=0x00A1B2 payload=0102030405060708 rate=50 freq=200 rssi=0x100000\n",
                                 scenario, &error),
             qPrintable(error));
    fpga.play(scenario);
    auto sent = std::make_shared<SentLog>();
    StationPlatform p = platform();
    p.pinWorker = [&fpga]() -> std::unique_ptr<BasePinWorker> { return std::make_unique<SimFpgaPinWorker>(fpga, QORM); };
    p.downlinkBackends = [sent](DownlinkSlot slot, const DownlinkBackendContext&) -> std::unique_ptr<IVexaTransmitter> {
        if (slot == DownlinkSlot::SerialModem)
            return std::make_unique<RecordingBackend>(sent, 0x123456);
        return nullptr;
    };
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=QORM_TYPE\nBS_ID=99\nLOG_FILE_PATH=station.log\n"
                                          "MODE=test\nR_LOGIN=%1\n[TRANSMITTER]\nSEND_DL=true\nAUTO_CORRECTION=true\n")
                               .arg(kNoBroker)),
                  p);
    QPointer<ITransmitter> sender(station.get_sender());
    QVERIFY(sender);
    QVERIFY(sender->thread() != QThread::currentThread());
    QVERIFY(waitUntil([&] { return sender->info().modem_id == 0x123456u; }, 10000));

    station.messageReceived(R"({"modem_id":5,"payload":"0102030405060708","phy":"DL_DBPSK_400_PROT_D","vexa_ver":4,"frequency":446000000})",
                            *station.get_rab_prim());
    QVERIFY2(waitUntil([&] { return sent->get() == QList<quint32>{5}; }, 10000), log().right(2000).constData());
    QVERIFY(sent->thread != QThread::currentThread());

    // The echo reaches the sender and the reader's state, and is not published; the other
    // uplink is.
    auto rows = [&station] {
        return station.get_meslog().select(QDateTime::fromSecsSinceEpoch(0), QDateTime::currentDateTime().addDays(1), {}, {}, 100);
    };
    QVERIFY2(waitUntil([&] { return rows().size() >= 2 && log().contains(" Autocorrection result: delta = "); }, 30000),
             log().right(3000).constData());
    QVERIFY(waitUntil([&] { return (station.get_reader()->info().state & 8u) != 0; }, 10000));
    QTest::qWait(300);
    QList<qint64> published;
    for (const QJsonValue& v : rows()) {
        if (v.toObject().value("type").toString() == QLatin1String("UL"))
            published.append(v.toObject().value("modem_id").toVariant().toLongLong());
    }
    QCOMPARE(published, QList<qint64>{0xA1B2});

    station.shutdown();
    QVERIFY(!station.get_sender());
    QVERIFY(sender.isNull());
}

void TestTolva::senderAlarmsReachTheAlarmLogWithoutReader()
{
    SimReceiverFpga fpga;
    StationPlatform p = platform();
    p.pinWorker = [&fpga]() -> std::unique_ptr<BasePinWorker> { return std::make_unique<SimFpgaPinWorker>(fpga, QORM); };
    p.downlinkBackends = [](DownlinkSlot, const DownlinkBackendContext&) -> std::unique_ptr<IVexaTransmitter> { return nullptr; };
    TOLVA station(writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=QORM_TYPE\nQORM=false\nLOG_FILE_PATH=station.log\n"
                                          "ERR_LOG_FILE_PATH=errlog.db3\nR_LOGIN=%1\n[TRANSMITTER]\nSEND_DL=true\n")
                               .arg(kNoBroker)),
                  p);
    QVERIFY(!station.get_reader());
    QVERIFY(station.get_sender());
    auto alarms = [] {
        int n = 0;
        for (const QJsonValue& v : errlog::instance().select(QDateTime::fromSecsSinceEpoch(0), QDateTime::currentDateTime().addDays(1), 100))
            n += v.toObject().value("alarm_code").toInt() == int(errlog::EVENT_AUTOCORR_ERR);
        return n;
    };
    const int before = alarms();
    emit station.get_sender()->alarm_out("EVENT_AUTOCORR_ERR");
    QVERIFY(waitUntil([&] { return alarms() == before + 1; }, 5000));
    station.shutdown();
}

QTEST_GUILESS_MAIN(TestTolva)
#include "tst_tolva.moc"
