// A broker link that cannot connect names the cause once, in its log and in the event log,
// however often it retries: a refused login, a port where no broker listens, TLS spoken to a
// plain AMQP port. Reconnecting reports how many records wait.
#include "BrokerWait.h"
#include "RecordingHostCommandRunner.h"
#include "TestBroker.h"
#include "rabbit_man.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A loopback port nobody listens on (taken and given back; the tests' brokers use a range
// below the kernel's ephemeral ports, so it stays free).
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

class tst_link_failures : public QObject
{
    Q_OBJECT

    TestBroker broker;
    QTemporaryDir dir;
    int links = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The event log is written to the working folder.
        QVERIFY(QDir::setCurrent(dir.path()));
        HostCommandRunner::setDefaultRunner(std::make_shared<RecordingHostCommandRunner>());
        QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    }

    void cleanupTestCase() { broker.stop(); }

    void init() { rabbit_man::reset_reconnect_guard(); }

    void causeLoggedOncePerChange_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("line"); // the line without its time stamp, up to the system's words
        const QString plain = QStringLiteral("127.0.0.1:%1").arg(broker.amqpPort());
        QTest::newRow("wrong password")
            << broker.url(QStringLiteral("guest"), QStringLiteral("not-the-password"))
            << QStringLiteral(" Broker %1 refused the login of user \"guest\" (403 ACCESS_REFUSED - Login was refused").arg(plain);
        const quint16 port = closedPort();
        QTest::newRow("no broker on the port")
            << QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(port)
            << QStringLiteral(" Broker 127.0.0.1:%1 not listening (Connection refused)").arg(port);
        QTest::newRow("TLS to a plain port")
            << QStringLiteral("amqps://guest:guest@127.0.0.1:%1/").arg(broker.amqpPort())
            << QStringLiteral(" TLS handshake with broker %1 failed (").arg(plain);
    }
    void causeLoggedOncePerChange()
    {
        QFETCH(QString, url);
        QFETCH(QString, line);
        const QString log = dir.filePath(QStringLiteral("link-%1.log").arg(++links));
        const QString events = dir.filePath(QStringLiteral("bsevent.log"));
        const int eventsBefore = readFile(events).count(line.mid(1).toUtf8());
        auto link = std::make_unique<rabbit_man>(QStringLiteral("301"), url, QStringLiteral("tolvar.test"), QStringLiteral("/"),
                                                 QStringLiteral("ul.data"),
                                                 dir.filePath(QStringLiteral("backup-%1.db3").arg(links)), log, true, false,
                                                 false, true);
        QSignalSpy failures(link.get(), &rabbit_man::connection_failed);
        const auto count = [&] { return readFile(log).count(line.toUtf8()); };
        QTRY_COMPARE_WITH_TIMEOUT(count(), 1, 5000);
        QCOMPARE(readFile(events).count(line.mid(1).toUtf8()) - eventsBefore, 1);

        // Retries meet the same cause: nothing more is written.
        for (int i = 0; i < 3; ++i) {
            const int seen = failures.count();
            link->reconnect();
            QTRY_VERIFY_WITH_TIMEOUT(failures.count() > seen, 10000);
        }
        QCOMPARE(count(), 1);
        QCOMPARE(readFile(events).count(line.mid(1).toUtf8()) - eventsBefore, 1);
        QVERIFY(!link->isConnected());
        QVERIFY(link->failure_cause().startsWith(line.mid(1)));
    }

    // Each reconnection and each loss tells how many records wait to go out.
    void waitingRecordsToldAtReconnect()
    {
        const QString log = dir.filePath(QStringLiteral("waiting.log"));
        const quint16 port = closedPort();
        auto link = std::make_unique<rabbit_man>(QStringLiteral("302"), QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(port),
                                                 QStringLiteral("tolvar.test"), QStringLiteral("/"), QStringLiteral("ul.data"),
                                                 dir.filePath(QStringLiteral("backup-waiting.db3")), log, true, false, false, true);
        QSignalSpy failures(link.get(), &rabbit_man::connection_failed);
        QTRY_VERIFY_WITH_TIMEOUT(failures.count() >= 1, 5000);
        for (const char* r : {"a", "b", "c"})
            link->queue_string(r);
        link->reconnect();
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains(" Reconnect\n"), 5000);
        QCOMPARE(readFile(log).count(" Records waiting: 3 in the queue, 0 in the backup\n"), 1);
    }

    // A close by a running broker is a cause of its own, with the broker's words; the
    // connection that stands again clears it.
    void brokerCloseNamedAndCleared()
    {
        const QString log = dir.filePath(QStringLiteral("close.log"));
        auto link = std::make_unique<rabbit_man>(QStringLiteral("303"), broker.url(), QStringLiteral("tolvar.test"),
                                                 QStringLiteral("/"), QStringLiteral("ul.data"),
                                                 dir.filePath(QStringLiteral("backup-close.db3")), log, true, false, false, true);
        QTRY_VERIFY_WITH_TIMEOUT(link->isConnected(), 20000);
        QVERIFY(link->failure_cause().isEmpty());
        QVERIFY(broker.closeAllConnections(QStringLiteral("maintenance")));
        const QByteArray closed = QStringLiteral(" Broker 127.0.0.1:%1 closed the connection (320 CONNECTION_FORCED - maintenance)\n")
                                      .arg(broker.amqpPort())
                                      .toUtf8();
        QTRY_COMPARE_WITH_TIMEOUT(readFile(log).count(closed), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains(" Records waiting: 0 in the queue, 0 in the backup\n"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(link->isConnected(), 20000);
        QVERIFY(link->failure_cause().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_link_failures)
#include "tst_link_failures.moc"
