// A TCPBS station whose main broker link falls behind a burst of valid records on many gateway
// connections (the broker stopped for a moment, so the link is connected and gets no
// confirms): the station stops reading gateway input while the link is behind (its log says
// so, a bounded number of times) and goes on once the link has sent what it holds. Every
// record arrives once, the records of a good gateway on another connection too, and the link
// is never restarted by its backlog. Each flood connection sends less than one read turn, so
// the test does not depend on how the gateway link joins records cut across turns.
#include "AmqpClient.h"
#include "AmqpQueue.h"
#include "GatewayRecords.h"
#include "StationProcess.h"
#include "TestBroker.h"

#include <QJsonDocument>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>
#include <vector>

namespace {
const QString kExchange = QStringLiteral("kavro.messages");
const QString kRoutingKey = QStringLiteral("backend.vexa_uplink");
const QString kQueue = QStringLiteral("pause_uplinks");
constexpr quint32 kGoodGateway = 0x610100;
constexpr quint32 kGoodModem = 0x620100;
constexpr quint32 kFirstFloodModem = 0xB00000;
constexpr int kConnections = 20;
constexpr int kPerConnection = 1800; // 64,800 bytes: one read turn (64 KiB) takes them all
constexpr int kFlood = kConnections * kPerConnection;
constexpr int kGood = 5;
} // namespace

class TestStationLinkPause : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(StationProcess::binary()), "tolvar-sim is not built");
        QVERIFY2(broker_.start(), qPrintable(broker_.errorString()));
        QVERIFY(broker_.declareTestQueue(kExchange, QStringLiteral("topic"), kQueue, kRoutingKey));
    }
    void cleanupTestCase() { broker_.stop(); }

    void floodWaitsInItsSocket()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        StationProcess station(dir.path());
        station.writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nBS_ID=1236\nQORM=true\nLOG_FILE_PATH=station.log\n"
                                        "ERR_LOG_FILE_PATH=errlog.db3\nUSE_BINARY=false\nSAVE_TO_DISK=false\nR_LOGIN=%1\n"
                                        "R_EXCHANGE=kavro.messages\nR_ROUTING_KEY=backend.vexa_uplink\nMODE=e2e\n"
                                        "TIME_SYNC=false\n[TRANSMITTER]\nSEND_DL=true\n")
                             .arg(broker_.url()));
        station.writeScenario(QString());
        QVERIFY(station.start({QStringLiteral("--gateway-port"), QStringLiteral("0")}));
        QVERIFY2(waitUntil([&] { return station.gatewayPort() != 0; }, 60000), station.output().right(4000).constData());
        const auto tcpLog = [&] {
            QFile f(dir.filePath(QStringLiteral("tcp_station.log")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };

        // Each record once, by modem id.
        std::map<int, int> seen;
        AmqpClient client;
        client.connectToHost(broker_.url());
        AmqpQueue* queue = client.createQueue(kQueue);
        connect(queue, &AmqpQueue::messageReceived, this, [&] {
            while (!queue->isEmpty()) {
                const QJsonObject o = QJsonDocument::fromJson(queue->dequeue().payload()).object();
                if (!o.value(QStringLiteral("msg_type")).toString().contains(QStringLiteral("beat")))
                    ++seen[o.value(QStringLiteral("modem_id")).toInt()];
            }
        });
        QVERIFY(waitUntil([&] { return queue->isOpen(); }, 60000));
        QVERIFY(queue->consume(AmqpQueue::coNoAck));
        QVERIFY(waitUntil([&] { return queue->isConsuming(); }, 60000));

        std::vector<std::unique_ptr<QTcpSocket>> flood;
        QTcpSocket good;
        good.connectToHost(QHostAddress::LocalHost, station.gatewayPort());
        QVERIFY(good.waitForConnected(10000));
        good.write(gwrec::heartbeatWithId(kGoodGateway));
        good.flush();
        for (int c = 0; c < kConnections; ++c) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, station.gatewayPort());
            QVERIFY(flood.back()->waitForConnected(10000));
            flood.back()->write("heartbeat");
            flood.back()->flush();
        }
        QVERIFY2(waitUntil([&] { return tcpLog().count("Heartbeat ") >= kConnections + 1; }, 60000),
                 tcpLog().right(4000).constData());

        // No confirms while the broker is stopped: the link, connected, falls behind.
        QVERIFY(broker_.pause());
        for (int c = 0; c < kConnections; ++c) {
            QByteArray burst;
            for (int i = 0; i < kPerConnection; ++i) {
                const int n = c * kPerConnection + i;
                burst += gwrec::kindD(0x18, kFirstFloodModem + quint32(n), 0, gwrec::payload(quint8(n)), 0);
            }
            flood[size_t(c)]->write(burst);
            flood[size_t(c)]->flush();
        }
        const bool paused = waitUntil([&] { return station.log().contains("Main broker link behind ("); }, 120000);
        QElapsedTimer sincePause;
        sincePause.start();
        for (int i = 0; i < kGood; ++i)
            good.write(gwrec::kindD(0x18, kGoodModem + quint32(i), 0, gwrec::payload(quint8(0x80 + i)), 0));
        good.flush();
        QVERIFY(broker_.resume());
        QVERIFY2(paused, station.log().right(3000).constData());

        const auto allArrived = [&] {
            if (seen.size() < size_t(kFlood + kGood))
                return false;
            for (int i = 0; i < kFlood; ++i) {
                if (seen.count(int(kFirstFloodModem) + i) == 0)
                    return false;
            }
            for (int i = 0; i < kGood; ++i) {
                if (seen.count(int(kGoodModem) + i) == 0)
                    return false;
            }
            return true;
        };
        QVERIFY2(waitUntil(allArrived, 240000),
                 qPrintable(QStringLiteral("%1 of %2 records arrived").arg(seen.size()).arg(kFlood + kGood)));
        for (const auto& [modem, times] : seen)
            QVERIFY2(times == 1, qPrintable(QStringLiteral("modem %1 arrived %2 times").arg(modem).arg(times)));

        const QByteArray log = station.log();
        // The burst outran the link: reading paused while it was behind, with a line a minute at
        // most (a busy machine may keep it behind for minutes).
        const int pauseLines = log.count("Main broker link behind (");
        const int mostLines = 2 + int(sincePause.elapsed() / 60000);
        QVERIFY2(pauseLines >= 1 && pauseLines <= mostLines, log.right(3000).constData());
        QVERIFY(tcpLog().contains("Reading paused"));
        QCOMPARE(log.count(" Reconnect\n"), 0);
        QCOMPARE(good.state(), QAbstractSocket::ConnectedState);
        for (const auto& socket : flood)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);

        client.disconnectFromHost();
        QVERIFY(station.terminate(60000));
        QCOMPARE(station.exitCode(), 0);
    }

private:
    TestBroker broker_;
};

QTEST_GUILESS_MAIN(TestStationLinkPause)
#include "tst_station_link_pause.moc"
