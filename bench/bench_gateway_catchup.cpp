// A TCPBS station (tolvar-sim with a RabbitMQ of its own) taking a catch-up: 8 gateways, each
// on its own connection, send 30,000 valid records at once, as after an outage. Every record
// must be published exactly once and no gateway connection closed, whatever pace the station
// keeps: its read turns end inside records, it pauses reading while records wait for the
// broker, and the machine may be busy. Printed: records published (distinct and repeated),
// connections closed, the time to publish them all, each beside its target.
//
// Usage: bench_gateway_catchup [gateways] [records a gateway]   (default 8 30000)
#include "AmqpClient.h"
#include "AmqpQueue.h"
#include "GatewayRecords.h"
#include "StationProcess.h"
#include "TestBroker.h"
#include "gateway_bench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace gateway_bench;

constexpr quint32 kFirstGateway = 0x610000;
constexpr quint32 kFirstModem = 0x700000;
constexpr int kModemsPerGateway = 1000;
const QString kQueue = QStringLiteral("catchup_uplinks");

// Whether the station has closed the connection (bytes it sends, downlinks, are dropped).
bool closedByStation(int fd)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return true;
    }
}

// A record's payload names its gateway and its number in that gateway's stream.
QByteArray payloadOf(int gateway, quint32 seq)
{
    QByteArray p("C");
    p.append(char(gateway));
    for (int i = 3; i >= 0; --i)
        p.append(char((seq >> (8 * i)) & 0xFF));
    p.append("!!");
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int gateways = argc > 1 ? std::max(1, std::min(100, QByteArray(argv[1]).toInt())) : 8;
    const int perGateway = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 30000;
    const quint64 expected = quint64(gateways) * quint64(perGateway);

    TestBroker broker;
    if (!startBroker(broker, kQueue))
        return 1;
    QTemporaryDir dir;
    keepIfAsked(dir, "station");
    StationProcess station(dir.path());
    const quint16 port = startTcpbsStation(station, broker, 1236, false);
    if (port == 0)
        return 1;

    std::set<QByteArray> seen;
    quint64 repeated = 0;
    quint64 foreign = 0;
    AmqpClient client;
    AmqpQueue* queue = openQueue(client, broker, kQueue);
    if (!queue)
        return 1;
    QObject::connect(queue, &AmqpQueue::messageReceived, [&] {
        while (!queue->isEmpty()) {
            const QJsonObject o = QJsonDocument::fromJson(queue->dequeue().payload()).object();
            const QByteArray payload = QByteArray::fromHex(o.value("payload").toString().toLatin1());
            if (payload.size() != 8 || payload[0] != 'C') {
                ++foreign;
                continue;
            }
            if (!seen.insert(payload).second)
                ++repeated;
        }
    });
    if (!startConsuming(queue))
        return 1;

    // Every gateway connects and says who it is, then all send their backlog at once.
    std::vector<int> fds;
    for (int g = 0; g < gateways; ++g) {
        const int fd = connectTo(port);
        if (fd < 0 || !sendAll(fd, gwrec::heartbeatWithId(kFirstGateway + quint32(g)))) {
            std::fprintf(stderr, "gateway %d could not connect\n", g);
            return 1;
        }
        fds.push_back(fd);
    }
    std::atomic<int> sendFailures{0};
    QElapsedTimer run;
    run.start();
    std::vector<std::thread> senders;
    for (int g = 0; g < gateways; ++g)
        senders.emplace_back([&, g] {
            QByteArray all;
            all.reserve(perGateway * 36);
            for (int i = 0; i < perGateway; ++i)
                all += gwrec::kindD(0x18, kFirstModem + quint32(g * kModemsPerGateway + i % kModemsPerGateway), 0,
                                    payloadOf(g, quint32(i)), 0);
            if (!sendAll(fds[size_t(g)], all))
                ++sendFailures;
        });
    std::printf("%d gateways sending %d records each to port %u...\n", gateways, perGateway, unsigned(port));
    // Done when all arrived, or when nothing new arrived for a minute.
    size_t last = 0;
    QElapsedTimer quiet;
    quiet.start();
    waitFor([&] {
        if (seen.size() != last) {
            last = seen.size();
            quiet.restart();
        }
        return seen.size() >= expected || quiet.elapsed() > 60000;
    }, 3600000);
    const qint64 tookMs = run.elapsed();
    for (auto& t : senders)
        t.join();
    int closed = 0;
    for (int fd : fds) {
        if (closedByStation(fd))
            ++closed;
        ::close(fd);
    }

    std::printf("catch-up of %d gateways x %d records\n", gateways, perGateway);
    std::printf("  records published once     %8zu of %llu  target all: %s\n", seen.size(),
                static_cast<unsigned long long>(expected), seen.size() == expected ? "met" : "missed");
    std::printf("  records published again   %8llu  target 0: %s\n", static_cast<unsigned long long>(repeated),
                repeated == 0 ? "met" : "missed");
    std::printf("  connections closed         %8d of %d  target 0: %s%s\n", closed, gateways,
                closed == 0 && sendFailures == 0 ? "met" : "missed",
                sendFailures ? qPrintable(QString(" (%1 sends failed)").arg(sendFailures.load())) : "");
    std::printf("  time to publish            %8lld ms (%.0f records a second)\n", static_cast<long long>(tookMs),
                tookMs > 0 ? double(seen.size()) * 1000.0 / double(tookMs) : 0.0);
    if (foreign)
        std::printf("  other bodies on the queue  %8llu\n", static_cast<unsigned long long>(foreign));
    station.terminate(120000);
    client.disconnectFromHost();
    broker.stop();
    return seen.size() == expected && repeated == 0 && closed == 0 ? 0 : 2;
}
