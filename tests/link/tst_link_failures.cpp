// A broker link that cannot connect names the cause once, in its log and in the event log,
// however often it retries: a refused login (however the broker closes it), a port where no
// broker listens, TLS spoken to a plain AMQP port. Reconnecting reports how many records wait.
#include "BrokerWait.h"
#include "RecordingHostCommandRunner.h"
#include "TestBroker.h"
#include "rabbit_man.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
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

// A loopback front for the broker that decides how the broker's close of a connection reaches
// the client: "frame" passes connection.close on and closes the socket right after it, "drop"
// closes the socket without it. The forms are taken in turn, one per connection.
class CloseFront : public QObject
{
public:
    CloseFront(quint16 brokerPort, const QStringList& forms) : brokerPort_(brokerPort), forms_(forms)
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection())
                accept(client);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    // Connections the broker closed with connection.close, each passed on in its turn's form.
    int closes() const { return closes_; }

private:
    void accept(QTcpSocket* client)
    {
        const bool passClose = forms_.at(connections_++ % forms_.size()) == QLatin1String("frame");
        auto* broker = new QTcpSocket(client);
        auto* fromBroker = new QByteArray;
        connect(client, &QObject::destroyed, [fromBroker] { delete fromBroker; });
        const auto end = [client, broker] {
            broker->abort();
            client->disconnectFromHost();
        };
        connect(client, &QTcpSocket::disconnected, client, [client, broker] {
            broker->abort();
            client->deleteLater();
        });
        connect(broker, &QTcpSocket::disconnected, client, end);
        connect(broker, &QTcpSocket::connected, client, [client, broker] {
            const auto forward = [client, broker] {
                if (broker->state() == QAbstractSocket::ConnectedState)
                    broker->write(client->readAll());
            };
            connect(client, &QTcpSocket::readyRead, broker, forward);
            forward();
        });
        connect(broker, &QTcpSocket::readyRead, client, [this, client, broker, fromBroker, passClose, end] {
            fromBroker->append(broker->readAll());
            // Whole frames: type, channel, payload size, payload, end octet.
            while (fromBroker->size() >= 7) {
                const int size = int(qFromBigEndian<quint32>(fromBroker->constData() + 3));
                if (fromBroker->size() < 8 + size)
                    return;
                const QByteArray frame = fromBroker->left(8 + size);
                fromBroker->remove(0, 8 + size);
                const bool close = frame.at(0) == 1 && size >= 4 && qFromBigEndian<quint16>(frame.constData() + 7) == 10
                                   && qFromBigEndian<quint16>(frame.constData() + 9) == 50;
                if (close) {
                    ++closes_;
                    if (passClose)
                        client->write(frame);
                    end();
                    return;
                }
                client->write(frame);
            }
        });
        broker->connectToHost(QHostAddress::LocalHost, brokerPort_);
    }

    QTcpServer server_;
    quint16 brokerPort_;
    QStringList forms_;
    int connections_ = 0;
    int closes_ = 0;
};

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
        // Empty: straight to the broker; else the forms in which a front passes the broker's
        // close on, in turn (the front's port fills %1 of the url and the line).
        QTest::addColumn<QStringList>("front");
        const QString plain = QStringLiteral("127.0.0.1:%1").arg(broker.amqpPort());
        const QString wrongPassword = broker.url(QStringLiteral("guest"), QStringLiteral("not-the-password"));
        const QString refused = QStringLiteral(" Broker %1 refused the login of user \"guest\" (403 ");
        const QString brokerWords = QStringLiteral("ACCESS_REFUSED - Login was refused");
        QTest::newRow("wrong password") << wrongPassword << refused.arg(plain) + brokerWords << QStringList();
        // The broker closes the socket right after its refusal, its close frame read first or
        // never: one refusal, one line, whichever form comes first and however they alternate.
        QString viaFront = wrongPassword;
        viaFront.replace(QStringLiteral(":%1/").arg(broker.amqpPort()), QStringLiteral(":%1/"));
        const QString front = QStringLiteral("127.0.0.1:%1");
        QTest::newRow("wrong password, close frame then socket closed")
            << viaFront << refused.arg(front) + brokerWords << QStringList{"frame"};
        QTest::newRow("wrong password, socket closed without close frame")
            << viaFront << refused.arg(front) + "authentication failure" << QStringList{"drop"};
        QTest::newRow("wrong password, close frame first, then in turn")
            << viaFront << refused.arg(front) + brokerWords << QStringList{"frame", "drop"};
        QTest::newRow("wrong password, socket close first, then in turn")
            << viaFront << refused.arg(front) + "authentication failure" << QStringList{"drop", "frame"};
        const quint16 port = closedPort();
        QTest::newRow("no broker on the port")
            << QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(port)
            << QStringLiteral(" Broker 127.0.0.1:%1 not listening (Connection refused)").arg(port) << QStringList();
        QTest::newRow("TLS to a plain port")
            << QStringLiteral("amqps://guest:guest@127.0.0.1:%1/").arg(broker.amqpPort())
            << QStringLiteral(" TLS handshake with broker %1 failed (").arg(plain) << QStringList();
    }
    void causeLoggedOncePerChange()
    {
        QFETCH(QString, url);
        QFETCH(QString, line);
        QFETCH(QStringList, front);
        std::unique_ptr<CloseFront> closer;
        if (!front.isEmpty()) {
            closer = std::make_unique<CloseFront>(broker.amqpPort(), front);
            QVERIFY(closer->port() != 0);
            url = url.arg(closer->port());
            line = line.arg(closer->port());
        }
        // The cause up to its words: a second line in other words would still be the same cause.
        const QString cause = line.left(line.indexOf(QLatin1Char('(')) + 1);
        const QString log = dir.filePath(QStringLiteral("link-%1.log").arg(++links));
        const QString events = dir.filePath(QStringLiteral("bsevent.log"));
        const int eventsBefore = readFile(events).count(cause.mid(1).toUtf8());
        auto link = std::make_unique<rabbit_man>(QStringLiteral("301"), url, QStringLiteral("tolvar.test"), QStringLiteral("/"),
                                                 QStringLiteral("ul.data"),
                                                 dir.filePath(QStringLiteral("backup-%1.db3").arg(links)), log, true, false,
                                                 false, true);
        QSignalSpy failures(link.get(), &rabbit_man::connection_failed);
        const auto count = [&] { return readFile(log).count(line.toUtf8()); };
        // A busy broker takes seconds to refuse a login or answer a handshake.
        QTRY_COMPARE_WITH_TIMEOUT(count(), 1, 60000);
        QCOMPARE(readFile(events).count(cause.mid(1).toUtf8()) - eventsBefore, 1);

        // Retries meet the same cause: nothing more is written.
        for (int i = 0; i < 3; ++i) {
            const int seen = failures.count();
            link->reconnect();
            QTRY_VERIFY_WITH_TIMEOUT(failures.count() > seen, 10000);
        }
        QCOMPARE(count(), 1);
        QCOMPARE(readFile(log).count(cause.toUtf8()), 1);
        QCOMPARE(readFile(events).count(cause.mid(1).toUtf8()) - eventsBefore, 1);
        QVERIFY(!link->isConnected());
        QVERIFY(link->failure_cause().startsWith(line.mid(1)));
        if (closer) // every attempt met the refusal in its turn's form
            QVERIFY2(closer->closes() >= 4, qPrintable(QString::number(closer->closes())));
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
        QTRY_VERIFY_WITH_TIMEOUT(failures.count() >= 1, 20000);
        for (const char* r : {"a", "b", "c"})
            link->queue_string(r);
        link->reconnect();
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains(" Reconnect\n"), 20000);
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
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).contains(" Records waiting: 0 in the queue, 0 in the backup\n"), 20000);
        // The client is connected a turn of the event loop before the link takes the news,
        // clears the cause and writes its line: the second " Connected" is what is awaited.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(log).count(" Connected\n"), 2, 60000);
        QVERIFY(link->isConnected());
        QVERIFY(link->failure_cause().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_link_failures)
#include "tst_link_failures.moc"
