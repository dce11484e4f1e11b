#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A private RabbitMQ on loopback for one test, started and stopped through scripts/rabbitmq.
// Every file lives in a temporary folder; the ports are free ports picked at start. The broker
// is stopped by stop(), by the destructor, and, should the test crash, by the script's watcher
// of this process. "guest"/"guest" may log in over loopback.
//
// Calls block (they run rabbitmqctl, about a second each); none needs an event loop, and by
// default none runs one: see keepEventsDuringQueries.
class TestBroker
{
public:
    TestBroker();
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // frameMax and heartbeat (seconds) become the broker's limits; 0 keeps RabbitMQ's default.
    // On failure errorString() tells why (the script's own output).
    bool start(int frameMax = 0, int heartbeat = 0);
    // Stops everything start started. Safe when not running.
    bool stop();
    bool isRunning() const { return m_running; }
    QString errorString() const { return m_error; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    // The certificate names localhost (and 127.0.0.1); amqp-tools needs the name over TLS.
    QString tlsHost() const { return QStringLiteral("localhost"); }
    quint16 amqpPort() const;
    quint16 amqpsPort() const;
    // amqp://user:pass@127.0.0.1:port/vhost and amqps://user:pass@localhost:port/vhost,
    // with every part percent-encoded ("/" as vhost becomes %2F).
    QString url(const QString& user = QStringLiteral("guest"), const QString& pass = QStringLiteral("guest"),
                const QString& vhost = QStringLiteral("/")) const;
    QString tlsUrl(const QString& user = QStringLiteral("guest"), const QString& pass = QStringLiteral("guest"),
                   const QString& vhost = QStringLiteral("/")) const;
    QString node() const { return value(QStringLiteral("NODE")); }
    // The self-signed certificate of the TLS listener (its own CA).
    QString caCertificate() const { return value(QStringLiteral("CACERT")); }
    qint64 beamPid() const;
    QString directory() const;
    // Any line the script printed at start (AMQP_PORT, NODE, PIDFILE, EPMD_PID, LOG_DIR, ...).
    QString value(const QString& key) const { return m_env.value(key); }

    // Runs rabbitmqctl against this broker; returns its standard output. *exitCode is -1 when it
    // could not run or timed out.
    QString ctl(const QStringList& args, int* exitCode = nullptr, int timeoutMs = 120000) const;
    // rabbitmqctl list_<what> <fields...> as rows of fields, for example
    // list("channels", {"number", "prefetch_count"}). ok is false when rabbitmqctl failed or
    // took longer than timeoutMs.
    QList<QStringList> list(const QString& what, const QStringList& fields, bool* ok = nullptr,
                            int timeoutMs = 120000) const;

    bool closeAllConnections(const QString& reason = QStringLiteral("closed by test"));
    bool stopApp();
    bool startApp();
    // SIGSTOP / SIGCONT of the Erlang VM: a broker that holds its sockets open but says nothing.
    bool pause();
    bool resume();
    bool isPaused() const { return m_paused; }
    // A memory alarm makes RabbitMQ block every publishing connection until it is lifted.
    bool blockPublishers(bool block);
    // Messages in the queue (ready and unacknowledged), -1 when the queue does not exist or
    // rabbitmqctl took longer than timeoutMs.
    int queueMessageCount(const QString& queue, int timeoutMs = 120000) const;
    // A durable exchange and a durable, non-auto-delete queue bound to it with routingKey.
    bool declareTestQueue(const QString& exchange, const QString& type, const QString& queue,
                          const QString& routingKey) const;

    // Through amqp-tools, independent of the project's own client.
    bool publish(const QString& exchange, const QString& routingKey, const QByteArray& body,
                 bool overTls = false) const;
    // Takes one message off the queue (auto-acked); false when the queue is empty or missing,
    // or amqp-get took longer than timeoutMs.
    bool get(const QString& queue, QByteArray* body, int timeoutMs = 60000) const;

    // A query can take seconds on a loaded machine. A test whose own AMQP connections have short
    // heartbeats turns this on, so those connections keep answering while rabbitmqctl runs, or
    // the broker drops the very connection a query is about. Off by default: a running event loop
    // also delivers the test's other events (a QProcess may finish behind its back).
    void keepEventsDuringQueries(bool on) { m_pumpEvents = on; }

    static QString scriptPath();

private:
    bool runScript(const QStringList& args, int timeoutMs, QByteArray* out, QByteArray* err,
                   int* exitCode, int graceMs = 30000, bool pumpEvents = false) const;
    bool runTool(const QString& program, const QStringList& args, const QByteArray& input,
                 QByteArray* out, int* exitCode, int timeoutMs = 60000) const;
    QStringList tlsToolArgs() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QHash<QString, QString> m_env;
    QString m_error;
    bool m_running = false;
    bool m_paused = false;
    bool m_pumpEvents = false;
};
