// The private broker that the broker tests rely on: that it really routes, declares, blocks,
// pauses and stops what it started, and that a crashed test leaves no broker behind.
#include "BrokerWait.h"
#include "TestBroker.h"

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

// Alive and not a zombie.
bool processAlive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) != 'Z';
}

char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 ? line.at(close + 2) : '?';
}

bool portOpen(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}

} // namespace

class TestBrokerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void publishesOverTcpAndTls();
    void declaredQueueRoutes_data();
    void declaredQueueRoutes();
    void declareRefusesBadInput();
    void closesConnections();
    void blocksAndReleasesPublishers();
    void pausesAndResumes();
    void stopsAndStartsTheApplication();
    void appliesLimits();
    void watcherStopsBrokerOfDeadOwner();
    void stopLeavesNothingRunning();

private:
    TestBroker m_broker;
};

void TestBrokerTest::initTestCase()
{
    QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
    QVERIFY(m_broker.amqpPort() != 0);
    QVERIFY(m_broker.amqpsPort() != 0);
    QVERIFY(m_broker.amqpPort() != m_broker.amqpsPort());
    QVERIFY(processAlive(m_broker.beamPid()));
    QVERIFY(QFile::exists(m_broker.caCertificate()));
    QCOMPARE(m_broker.url(), QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2F").arg(m_broker.amqpPort()));
    QCOMPARE(m_broker.tlsUrl(QStringLiteral("a b"), QStringLiteral("p@ss"), QStringLiteral("v")),
             QStringLiteral("amqps://a%20b:p%40ss@localhost:%1/v").arg(m_broker.amqpsPort()));
}

void TestBrokerTest::publishesOverTcpAndTls()
{
    QVERIFY(m_broker.declareTestQueue(QStringLiteral("tolvar.smoke"), QStringLiteral("topic"),
                                      QStringLiteral("smoke"), QStringLiteral("uplink.#")));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 0);
    QVERIFY(m_broker.publish(QStringLiteral("tolvar.smoke"), QStringLiteral("uplink.a"), "over tcp"));
    QVERIFY(m_broker.publish(QStringLiteral("tolvar.smoke"), QStringLiteral("uplink.b"), "over tls", true));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 2);

    QByteArray body;
    QVERIFY(m_broker.get(QStringLiteral("smoke"), &body));
    QCOMPARE(body, QByteArray("over tcp"));
    QVERIFY(m_broker.get(QStringLiteral("smoke"), &body));
    QCOMPARE(body, QByteArray("over tls"));
    QVERIFY(!m_broker.get(QStringLiteral("smoke"), &body));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 0);
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("no such queue")), -1);
}

void TestBrokerTest::declaredQueueRoutes_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("bindingKey");
    QTest::addColumn<QString>("publishKey");
    QTest::addColumn<int>("routed");

    QTest::newRow("direct, same key") << "direct" << "station.7" << "station.7" << 1;
    QTest::newRow("direct, other key") << "direct" << "station.7" << "station.8" << 0;
    QTest::newRow("fanout ignores the key") << "fanout" << "" << "anything" << 1;
    QTest::newRow("topic, one word") << "topic" << "up.*" << "up.rx" << 1;
    QTest::newRow("topic, too many words") << "topic" << "up.*" << "up.rx.2" << 0;
    QTest::newRow("names with quotes and spaces") << "direct" << "k \"q\" \\" << "k \"q\" \\" << 1;
}

void TestBrokerTest::declaredQueueRoutes()
{
    QFETCH(QString, type);
    QFETCH(QString, bindingKey);
    QFETCH(QString, publishKey);
    QFETCH(int, routed);

    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QString exchange = QStringLiteral("ex ") + tag;
    const QString queue = QStringLiteral("q \"") + tag + QStringLiteral("\"");
    QVERIFY(m_broker.declareTestQueue(exchange, type, queue, bindingKey));
    // A second declaration of the same things changes nothing.
    QVERIFY(m_broker.declareTestQueue(exchange, type, queue, bindingKey));
    QVERIFY(m_broker.publish(exchange, publishKey, "x"));
    QCOMPARE(m_broker.queueMessageCount(queue), routed);

    bool ok = false;
    const QList<QStringList> queues = m_broker.list(
        QStringLiteral("queues"), {QStringLiteral("name"), QStringLiteral("durable"), QStringLiteral("auto_delete")}, &ok);
    QVERIFY(ok);
    QVERIFY(queues.contains(QStringList{queue, QStringLiteral("true"), QStringLiteral("false")}));
    const QList<QStringList> exchanges =
        m_broker.list(QStringLiteral("exchanges"), {QStringLiteral("name"), QStringLiteral("type"), QStringLiteral("durable")});
    QVERIFY(exchanges.contains(QStringList{exchange, type, QStringLiteral("true")}));
}

void TestBrokerTest::declareRefusesBadInput()
{
    QVERIFY(!m_broker.declareTestQueue(QStringLiteral("x"), QStringLiteral("bogus"), QStringLiteral("q"), QString()));
    QVERIFY(!m_broker.declareTestQueue(QString(), QStringLiteral("direct"), QStringLiteral("q"), QString()));
    QVERIFY(!m_broker.declareTestQueue(QStringLiteral("x"), QStringLiteral("direct"), QString(), QString()));
    QVERIFY(!m_broker.declareTestQueue(QStringLiteral("x\ny"), QStringLiteral("direct"), QStringLiteral("q"), QString()));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("q")), -1);
}

void TestBrokerTest::closesConnections()
{
    QProcess consumer;
    consumer.start(QStringLiteral("amqp-consume"),
                   {QStringLiteral("-u"), m_broker.url(), QStringLiteral("-q"), QStringLiteral("smoke"), QStringLiteral("cat")});
    QVERIFY(consumer.waitForStarted());
    BROKER_WAIT(pollBroker(QStringLiteral("one connection"), [&](int callMs) {
        return m_broker.list(QStringLiteral("connections"), {QStringLiteral("user")}, nullptr, callMs).size() == 1;
    }));

    QVERIFY(m_broker.closeAllConnections(QStringLiteral("smoke test")));
    QVERIFY(consumer.waitForFinished(30000));
    QVERIFY(consumer.exitCode() != 0);
    BROKER_WAIT(pollBroker(QStringLiteral("no connection"), [&](int callMs) {
        bool ok = false;
        return m_broker.list(QStringLiteral("connections"), {QStringLiteral("user")}, &ok, callMs).isEmpty() && ok;
    }));
}

void TestBrokerTest::blocksAndReleasesPublishers()
{
    QVERIFY(m_broker.blockPublishers(true));

    QProcess publisher;
    publisher.start(QStringLiteral("amqp-publish"),
                    {QStringLiteral("-u"), m_broker.url(), QStringLiteral("-e"), QStringLiteral("tolvar.smoke"),
                     QStringLiteral("-r"), QStringLiteral("uplink.blocked")});
    QVERIFY(publisher.waitForStarted());
    publisher.write("held back");
    publisher.closeWriteChannel();
    BROKER_WAIT(pollBroker(QStringLiteral("the publisher blocked"), [&](int callMs) {
        return m_broker.list(QStringLiteral("connections"), {QStringLiteral("state")}, nullptr, callMs)
            == QList<QStringList>{QStringList{QStringLiteral("blocked")}};
    }));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 0);
    QCOMPARE(publisher.state(), QProcess::Running);

    QVERIFY(m_broker.blockPublishers(false));
    QVERIFY(publisher.waitForFinished(30000));
    QCOMPARE(publisher.exitCode(), 0);
    BROKER_WAIT(waitForQueueCount(m_broker, QStringLiteral("smoke"), 1));
    QVERIFY(m_broker.get(QStringLiteral("smoke"), nullptr));
}

void TestBrokerTest::pausesAndResumes()
{
    QVERIFY(m_broker.pause());
    QVERIFY(m_broker.isPaused());
    QTRY_COMPARE(processState(m_broker.beamPid()), 'T');

    QVERIFY(m_broker.resume());
    QVERIFY(!m_broker.isPaused());
    QTRY_VERIFY(processState(m_broker.beamPid()) != 'T');
    QVERIFY(m_broker.publish(QStringLiteral("tolvar.smoke"), QStringLiteral("uplink.after-pause"), "awake"));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 1);
}

void TestBrokerTest::stopsAndStartsTheApplication()
{
    QVERIFY(m_broker.stopApp());
    QVERIFY(!portOpen(m_broker.amqpPort()));
    QVERIFY(!m_broker.publish(QStringLiteral("tolvar.smoke"), QStringLiteral("uplink.x"), "nobody listens"));

    QVERIFY(m_broker.startApp());
    // Same ports, and the durable queue kept its message.
    QVERIFY(portOpen(m_broker.amqpsPort()));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 1);
    QVERIFY(m_broker.publish(QStringLiteral("tolvar.smoke"), QStringLiteral("uplink.x"), "again"));
    QCOMPARE(m_broker.queueMessageCount(QStringLiteral("smoke")), 2);
}

void TestBrokerTest::appliesLimits()
{
    TestBroker limited;
    QVERIFY2(limited.start(4096, 2), qPrintable(limited.errorString()));
    QVERIFY(limited.amqpPort() != m_broker.amqpPort());
    QCOMPARE(limited.ctl({QStringLiteral("-q"), QStringLiteral("eval"), QStringLiteral("application:get_env(rabbit, frame_max).")})
                 .trimmed(),
             QStringLiteral("{ok,4096}"));
    QCOMPARE(limited.ctl({QStringLiteral("-q"), QStringLiteral("eval"), QStringLiteral("application:get_env(rabbit, heartbeat).")})
                 .trimmed(),
             QStringLiteral("{ok,2}"));
    QVERIFY(limited.stop());
}

void TestBrokerTest::watcherStopsBrokerOfDeadOwner()
{
    // A stand-in for a test process that crashes while its broker runs.
    QProcess owner;
    owner.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(owner.waitForStarted());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    QProcess script;
    script.start(QStringLiteral("bash"), {TestBroker::scriptPath(), QStringLiteral("start"), dir.path(),
                                          QStringLiteral("--watch"), QString::number(owner.processId())});
    QVERIFY(script.waitForFinished(240000));
    QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    QHash<QString, qint64> pids;
    for (const QByteArray& line : script.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> kv = line.split('=');
        if (kv.size() == 2 && kv.at(0).endsWith("_PID"))
            pids.insert(QString::fromLatin1(kv.at(0)), kv.at(1).toLongLong());
    }
    QVERIFY(processAlive(pids.value(QStringLiteral("BEAM_PID"))));
    QVERIFY(processAlive(pids.value(QStringLiteral("EPMD_PID"))));
    QVERIFY(processAlive(pids.value(QStringLiteral("WATCH_PID"))));

    owner.kill();
    QVERIFY(owner.waitForFinished());
    for (const char* name : {"BEAM_PID", "SERVER_PID", "EPMD_PID", "WATCH_PID"})
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pids.value(QString::fromLatin1(name))), 120000);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("env"))));
}

void TestBrokerTest::stopLeavesNothingRunning()
{
    const qint64 beam = m_broker.beamPid();
    const qint64 epmd = m_broker.value(QStringLiteral("EPMD_PID")).toLongLong();
    const qint64 watcher = m_broker.value(QStringLiteral("WATCH_PID")).toLongLong();
    const quint16 port = m_broker.amqpPort();
    QVERIFY(processAlive(epmd));
    QVERIFY(processAlive(watcher));

    QVERIFY(m_broker.pause()); // a paused broker must stop as well
    QVERIFY(m_broker.stop());
    QVERIFY(!m_broker.isRunning());
    QVERIFY(!processAlive(beam));
    QVERIFY(!processAlive(epmd));
    QVERIFY(!processAlive(watcher));
    QVERIFY(!portOpen(port));
    QVERIFY(m_broker.stop());
    QCOMPARE(m_broker.ctl({QStringLiteral("status")}), QString());
}

QTEST_GUILESS_MAIN(TestBrokerTest)
#include "tst_testbroker.moc"
