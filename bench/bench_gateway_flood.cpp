// A TCPBS station (tolvar-sim with a RabbitMQ of its own) under the gateway port's worst peers,
// all at once and at full speed: one connection offering a new heartbeat id each time;
// connections that each register 16 new ids and close; valid records of new modem ids on a
// connection whose heartbeat carries no id. Meanwhile a good gateway on a connection of its own
// sends a record every second. Printed: the good gateway's records taken off the broker queue
// and the longest time from sending to the queue (target 2 s), then the time SIGTERM takes to
// stop the station (target 10 s). The gateway port has no login: any peer on the station's
// network can do what the flood does.
//
// Then the reconnect flood, against a station of its own: peers that connect over and over,
// each time register 16 new heartbeat ids and close. Printed: the ids the station's gateway
// registry holds (target: at most its bound of 200,000), the station's resident memory (target:
// at most 300 MB above what it was before the flood) and the time SIGTERM takes to stop it
// (target 10 s).
//
// Usage: bench_gateway_flood [seconds] [reconnect-flood seconds]   (defaults 60 and 120; 0 skips)
//
// Records run: bench_gateway_flood records [seconds]   (default 600)
// One connection (its heartbeat without an id) relays valid records of new modems at full speed
// while the good gateway sends a record a second. Printed: the main link's publish rate, the
// good gateway's longest wait from sending to the queue (target 10 s), records lost (target 0:
// every record the flood sent and the good gateway sent reaches the queue), the station's peak
// resident size over its size before the flood (target: growth under 500 MB), link restarts
// (target 0), and the bytes a record takes in an outgoing queue, times three links at their
// memory bound (target under 500 MB).
#include "AmqpClient.h"
#include "AmqpQueue.h"
#include "GatewayRecords.h"
#include "messque.h"
#include "ProcessMemory.h"
#include "StationProcess.h"
#include "TestBroker.h"
#include "gateway_bench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace gateway_bench;

constexpr quint32 kGoodGateway = 0x610000;
constexpr quint32 kGoodModem = 0x620000;
constexpr qint64 kMaxDelayMs = 2000;
constexpr qint64 kMaxStopMs = 10000;
const QString kQueue = QStringLiteral("flood_uplinks");

std::atomic<bool> stopping{false};

qint64 nowMs()
{
    static QElapsedTimer clock;
    static std::once_flag started;
    std::call_once(started, [] { clock.start(); });
    return clock.elapsed();
}

// One connection offering a new heartbeat id each time; connected again whenever it is closed.
void newIdEachTime(quint16 port, std::atomic<quint64>& offered)
{
    quint32 next = 0x700000;
    while (!stopping) {
        const int fd = connectTo(port, true, 1);
        if (fd < 0)
            continue;
        while (!stopping && sendAll(fd, gwrec::heartbeatWithId(next++)))
            ++offered;
        ::close(fd);
    }
}

// Connections that each register 16 new ids, then close.
void sixteenAConnection(quint16 port, std::atomic<quint64>& offered)
{
    quint32 next = 0x800000;
    while (!stopping) {
        const int fd = connectTo(port, true, 1);
        if (fd < 0)
            continue;
        QByteArray hbs;
        for (int i = 0; i < 16; ++i)
            hbs += gwrec::heartbeatWithId(next++);
        if (sendAll(fd, hbs))
            offered += 16;
        ::close(fd);
    }
}

// Valid records of new modem ids, 100 a write, on a connection whose heartbeat has no id.
void newModems(quint16 port, std::atomic<quint64>& offered)
{
    quint32 next = 0x900000;
    while (!stopping) {
        const int fd = connectTo(port, true, 1);
        if (fd < 0)
            continue;
        bool open = sendAll(fd, "heartbeat");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (open && !stopping) {
            QByteArray batch;
            for (int i = 0; i < 100; ++i, ++next)
                batch += gwrec::kindD(0x18, next & 0xFFFFFF, 0, gwrec::payload(quint8(next)), 0);
            open = sendAll(fd, batch);
            if (open)
                offered += 100;
        }
        ::close(fd);
    }
}

// The reconnect flood -----------------------------------------------------------------------

constexpr int kRegistryBound = 200000;
constexpr qint64 kMaxGrowthKb = 300 * 1024;

// Connects, registers 16 new heartbeat ids, closes; over and over.
void reconnectWithNewIds(quint16 port, quint32 first, std::atomic<quint64>& offered)
{
    quint32 next = first;
    while (!stopping) {
        const int fd = connectTo(port, true, 1);
        if (fd < 0)
            continue;
        QByteArray hbs;
        for (int i = 0; i < 16; ++i)
            hbs += gwrec::heartbeatWithId(next++);
        if (sendAll(fd, hbs))
            offered += 16;
        ::close(fd);
    }
}

// What the station's gateway link log says of its registry: the most ids held in a line of the
// bound, how many such lines, and the ids given up they count.
struct RegistryLines {
    qint64 mostHeld = -1;
    qint64 givenUp = 0;
    int lines = 0;
};

RegistryLines registryLines(const QString& path)
{
    RegistryLines out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    static const QRegularExpression re(
        "Gateway registry at its bound of \\d+ ids: (\\d+) id\\(s\\) registered longest ago given up, (\\d+) held");
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (!line.contains("Gateway registry at its bound"))
            continue;
        const auto m = re.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        ++out.lines;
        out.givenUp += m.captured(1).toLongLong();
        out.mostHeld = std::max(out.mostHeld, m.captured(2).toLongLong());
    }
    return out;
}

void reconnectFlood(const TestBroker& broker, int seconds)
{
    stopping = false;
    QTemporaryDir dir;
    keepIfAsked(dir, "reconnect flood station");
    StationProcess station(dir.path());
    const quint16 port = startTcpbsStation(station, broker, 1236, true);
    if (port == 0)
        return;
    const qint64 pid = station.processId();
    waitFor([] { return false; }, 2000);
    const qint64 before = processStatusKb("VmRSS:", pid);

    std::atomic<quint64> offered{0};
    std::vector<std::thread> peers;
    for (quint32 k = 0; k < 4; ++k)
        peers.emplace_back(reconnectWithNewIds, port, 0x01000000u * (k + 1), std::ref(offered));
    std::printf("reconnect flood on port %u for %d s...\n", unsigned(port), seconds);
    QList<qint64> rssAt;
    for (int quarter = 1; quarter <= 4; ++quarter) {
        waitFor([] { return false; }, seconds * 250);
        rssAt << processStatusKb("VmRSS:", pid);
    }
    stopping = true;
    for (auto& t : peers)
        t.join();
    // The station reads what the peers sent before they closed.
    waitFor([] { return false; }, 3000);
    const qint64 peak = processStatusKb("VmHWM:", pid);
    const qint64 after = processStatusKb("VmRSS:", pid);
    const RegistryLines reg = registryLines(station.path(QStringLiteral("tcp_station.log")));

    std::printf("reconnect flood of %d s (4 peers, 16 new heartbeat ids a connection)\n", seconds);
    std::printf("  heartbeat ids offered                        %10llu\n", static_cast<unsigned long long>(offered.load()));
    std::printf("  ids given up to the bound (in %d lines)       %10lld\n", reg.lines, static_cast<long long>(reg.givenUp));
    if (reg.mostHeld < 0)
        std::printf("  registry size: no line of the bound (fewer than %d ids registered)  target <= %d: %s\n",
                    kRegistryBound, kRegistryBound, offered.load() < quint64(kRegistryBound) ? "met" : "missed");
    else
        std::printf("  registry size, most ids held               %10lld  target <= %d: %s\n",
                    static_cast<long long>(reg.mostHeld), kRegistryBound,
                    reg.mostHeld <= kRegistryBound ? "met" : "missed");
    std::printf("  RSS before the flood                       %10lld KiB\n", static_cast<long long>(before));
    std::printf("  RSS at 1/4, 1/2, 3/4, end of the flood     %lld, %lld, %lld, %lld KiB\n",
                static_cast<long long>(rssAt.value(0)), static_cast<long long>(rssAt.value(1)),
                static_cast<long long>(rssAt.value(2)), static_cast<long long>(rssAt.value(3)));
    std::printf("  RSS after the flood                        %10lld KiB\n", static_cast<long long>(after));
    std::printf("  RSS peak                                   %10lld KiB  target <= %lld KiB above before: %s "
                "(+%lld KiB)\n",
                static_cast<long long>(peak), static_cast<long long>(kMaxGrowthKb),
                before > 0 && peak - before <= kMaxGrowthKb ? "met" : "missed", static_cast<long long>(peak - before));

    QElapsedTimer stop;
    stop.start();
    const bool ended = station.terminate(120000);
    const qint64 stopMs = stop.elapsed();
    std::printf("  SIGTERM to exit            %8lld ms  target <= %lld ms: %s (exit code %d)\n",
                static_cast<long long>(stopMs), static_cast<long long>(kMaxStopMs),
                ended && stopMs <= kMaxStopMs ? "met" : "missed", station.exitCode());
}

QByteArray goodPayload(quint32 seq)
{
    QByteArray p("GOOD");
    for (int i = 3; i >= 0; --i)
        p.append(char((seq >> (8 * i)) & 0xFF));
    return p;
}

// Whether a published body is one of the good gateway's records; its number in *seq.
bool goodSeqOf(const QByteArray& body, quint32* seq)
{
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    const QByteArray payload = QByteArray::fromHex(o.value("payload").toString().toLatin1());
    if (quint32(o.value("modem_id").toInt()) != kGoodModem || payload.size() != 8 || !payload.startsWith("GOOD"))
        return false;
    *seq = 0;
    for (int i = 4; i < 8; ++i)
        *seq = (*seq << 8) | quint8(payload[i]);
    return true;
}

// The good gateway on its connection fd: its heartbeat with its id, then a record a second (its
// heartbeat again every fifth), each send time noted under m, until the run stops or a send fails.
void goodGateway(int fd, std::mutex& m, std::map<quint32, qint64>& sentAt, std::atomic<bool>& closed)
{
    if (fd < 0 || !sendAll(fd, gwrec::heartbeatWithId(kGoodGateway))) {
        closed = true;
        if (fd >= 0)
            ::close(fd);
        return;
    }
    for (quint32 seq = 0; !stopping; ++seq) {
        const qint64 due = nowMs() + 1000;
        QByteArray out;
        if (seq % 5 == 0)
            out += gwrec::heartbeatWithId(kGoodGateway);
        out += gwrec::kindD(0x18, kGoodModem, 0, goodPayload(seq), 0);
        {
            std::lock_guard<std::mutex> lock(m);
            sentAt.emplace(seq, nowMs());
        }
        if (!sendAll(fd, out)) {
            closed = true;
            break;
        }
        while (!stopping && nowMs() < due)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Records run: a flood of valid records against the main broker link's bound and pause.

constexpr qint64 kRecordWaitTargetMs = 10000;
constexpr qint64 kGrowthTargetKb = 500 * 1024;

// Valid records of new modem ids, 100 a write, on one connection whose heartbeat has no id;
// connected again, as a gateway does, when the station closes it. Counts only records whose
// bytes all went out, and the times the station closed the connection.
void validRecordFlood(quint16 port, std::atomic<quint64>& offered, std::atomic<int>& closed)
{
    quint32 next = 0xA00000;
    while (!stopping) {
        const int fd = connectTo(port, true);
        if (fd < 0 || !sendAll(fd, "heartbeat")) {
            if (fd >= 0)
                ::close(fd);
            ++closed;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!stopping) {
            QByteArray batch;
            for (int i = 0; i < 100; ++i, ++next)
                batch += gwrec::kindD(0x18, next & 0xFFFFFF, 0, gwrec::payload(quint8(next)), 0);
            qint64 sent = 0;
            while (sent < batch.size()) {
                const ssize_t n = ::send(fd, batch.constData() + sent, size_t(batch.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            // Whole records that went out count as sent, also from a batch cut by a close.
            offered += quint64(sent / 36);
            if (sent < batch.size()) {
                ++closed;
                break;
            }
        }
        ::close(fd);
    }
}

// Lines of a log file that hold each text, read a line at a time: a flood's log passes 2 GB.
std::vector<int> countLines(const QString& path, const std::vector<QByteArray>& texts)
{
    std::vector<int> n(texts.size(), 0);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::vector<int>(texts.size(), -1);
    while (!f.atEnd()) {
        const QByteArray line = f.readLine(1 << 20);
        for (size_t i = 0; i < texts.size(); ++i)
            n[i] += line.contains(texts[i]);
    }
    return n;
}

// The memory one record takes in an outgoing queue: the allocator's bytes in use (chunk headers
// included) before and after kMaxHeld copies of a station record, not shared, as records of
// different links may not be. The allocator's own count: this process has freed much already,
// which the resident size would not show again.
double bytesPerRecordHeld(const QByteArray& sample, const QString& folder)
{
    messque q(folder + QStringLiteral("/measure.db3"), folder + QStringLiteral("/measure.log"), false);
    q.logoff(true);
    q.init();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < messque::kMaxHeld; ++i) {
        QByteArray copy(sample.constData(), sample.size());
        q.enqueue(copy);
    }
    const size_t after = mallinfo2().uordblks;
    if (q.size() != messque::kMaxHeld || after <= before)
        return -1;
    return double(after - before) / messque::kMaxHeld;
}

const char* metOrMissed(bool met)
{
    return met ? "met" : "missed";
}

int recordFlood(int seconds)
{
    TestBroker broker;
    if (!startBroker(broker, kQueue))
        return 1;
    QTemporaryDir dir;
    keepIfAsked(dir, "station");
    StationProcess station(dir.path());
    const quint16 port = startTcpbsStation(station, broker, 1235, true);
    if (port == 0)
        return 1;
    const qint64 pid = station.processId();

    std::mutex m;
    std::map<quint32, qint64> sentAt;
    std::map<quint32, qint64> arrivedAt;
    quint64 floodTaken = 0;
    QByteArray sample;
    AmqpClient client;
    AmqpQueue* queue = openQueue(client, broker, kQueue);
    if (!queue)
        return 1;
    const QByteArray goodId = QByteArray::number(kGoodModem);
    QObject::connect(queue, &AmqpQueue::messageReceived, [&] {
        while (!queue->isEmpty()) {
            const QByteArray body = queue->dequeue().payload();
            if (body.contains("\"beat_"))
                continue;
            if (!body.contains(goodId)) {
                ++floodTaken;
                if (sample.isEmpty())
                    sample = body;
                continue;
            }
            quint32 seq = 0;
            if (!goodSeqOf(body, &seq)) {
                ++floodTaken;
                continue;
            }
            std::lock_guard<std::mutex> lock(m);
            arrivedAt.emplace(seq, nowMs());
        }
    });
    if (!startConsuming(queue))
        return 1;

    const qint64 rssBeforeKb = processStatusKb("VmRSS:", pid);
    std::atomic<quint64> offered{0};
    std::atomic<int> floodClosed{0};
    std::atomic<bool> goodClosed{false};
    std::thread good(goodGateway, connectTo(port, true), std::ref(m), std::ref(sentAt), std::ref(goodClosed));
    std::thread flood(validRecordFlood, port, std::ref(offered), std::ref(floodClosed));

    std::printf("flooding port %u with valid records for %d s...\n", unsigned(port), seconds);
    const qint64 floodStart = nowMs();
    qint64 rssPeakKb = rssBeforeKb;
    waitFor([&] {
        rssPeakKb = std::max(rssPeakKb, processStatusKb("VmRSS:", pid));
        return nowMs() - floodStart >= qint64(seconds) * 1000;
    }, seconds * 1000 + 1000);
    const quint64 takenInFlood = floodTaken;
    const double floodSeconds = double(nowMs() - floodStart) / 1000.0;
    stopping = true;
    flood.join();
    good.join();
    // Everything the flood sent is in the station or its socket: it all reaches the queue.
    waitFor([&] {
        rssPeakKb = std::max(rssPeakKb, processStatusKb("VmRSS:", pid));
        std::lock_guard<std::mutex> lock(m);
        return floodTaken >= offered && arrivedAt.size() >= sentAt.size();
    }, 300000);
    rssPeakKb = std::max(rssPeakKb, processStatusKb("VmHWM:", pid));

    qint64 worst = 0;
    int missingGood = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [seq, at] : sentAt) {
            const auto arrived = arrivedAt.find(seq);
            if (arrived == arrivedAt.end())
                ++missingGood;
            else
                worst = std::max(worst, arrived->second - at);
        }
    }
    const qint64 lost = qint64(offered) - qint64(floodTaken) + missingGood;
    const std::vector<int> counted =
        countLines(station.path(QStringLiteral("station.log")), {" Reconnect\n", " Pub timer expired", "Main broker link behind"});
    const int restarts = counted[0];
    const int expiries = counted[1];
    const int pauses = counted[2];
    const qint64 growthKb = rssPeakKb - rssBeforeKb;

    std::printf("valid-record flood of %d s on one connection, a good gateway beside it\n", seconds);
    std::printf("  flood records sent                          %10llu (its connection closed by the station %d times)\n",
                static_cast<unsigned long long>(offered.load()), floodClosed.load());
    std::printf("  main link publish rate during the flood     %10.0f records/s\n", double(takenInFlood) / floodSeconds);
    std::printf("  good gateway: %zu records sent%s\n", sentAt.size(), goodClosed ? " (its connection was closed)" : "");
    std::printf("  good gateway's longest wait   %8lld ms      target <= %lld ms: %s\n", static_cast<long long>(worst),
                static_cast<long long>(kRecordWaitTargetMs), metOrMissed(missingGood == 0 && worst <= kRecordWaitTargetMs));
    std::printf("  records lost                  %8lld         target 0: %s (%d of the good gateway's)\n",
                static_cast<long long>(lost), metOrMissed(lost == 0), missingGood);
    std::printf("  station RSS %lld MB before, peak %lld MB: growth %lld MB  target < 500 MB: %s\n",
                static_cast<long long>(rssBeforeKb / 1024), static_cast<long long>(rssPeakKb / 1024),
                static_cast<long long>(growthKb / 1024), metOrMissed(rssBeforeKb > 0 && growthKb < kGrowthTargetKb));
    std::printf("  link restarts                 %8d         target 0: %s (%d publish timer expiries; %d pause lines)\n",
                restarts, metOrMissed(restarts == 0 && expiries >= 0), expiries, pauses);

    QElapsedTimer stop;
    stop.start();
    const bool ended = station.terminate(120000);
    std::printf("  SIGTERM to exit            %8lld ms  target <= %lld ms: %s (exit code %d)\n",
                static_cast<long long>(stop.elapsed()), static_cast<long long>(kMaxStopMs),
                metOrMissed(ended && stop.elapsed() <= kMaxStopMs), station.exitCode());
    client.disconnectFromHost();
    broker.stop();

    if (!sample.isEmpty()) {
        const double perRecord = bytesPerRecordHeld(sample, dir.path());
        const double atBoundMb = perRecord * messque::kMaxHeld * 3 / (1024.0 * 1024.0);
        std::printf("  a record held in a link's memory: %d bytes of text, %.0f bytes in all\n", int(sample.size()), perRecord);
        std::printf("  three links at their bound of %d records: %.0f MB  target < 500 MB: %s\n", messque::kMaxHeld,
                    atBoundMb, metOrMissed(perRecord > 0 && atBoundMb < 500));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    nowMs();
    if (argc > 1 && QByteArray(argv[1]) == "records")
        return recordFlood(argc > 2 ? QByteArray(argv[2]).toInt() : 600);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    const int reconnectSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 120;

    TestBroker broker;
    if (!startBroker(broker, kQueue))
        return 1;
    if (seconds <= 0) {
        if (reconnectSeconds > 0)
            reconnectFlood(broker, reconnectSeconds);
        broker.stop();
        return 0;
    }
    QTemporaryDir dir;
    keepIfAsked(dir, "station");
    StationProcess station(dir.path());
    const quint16 port = startTcpbsStation(station, broker, 1235, true);
    if (port == 0)
        return 1;

    // The good gateway's records as they reach the queue.
    std::mutex m;
    std::map<quint32, qint64> sentAt;
    std::map<quint32, qint64> arrivedAt;
    quint64 taken = 0;
    AmqpClient client;
    AmqpQueue* queue = openQueue(client, broker, kQueue);
    if (!queue)
        return 1;
    const QByteArray goodId = QByteArray::number(kGoodModem);
    QObject::connect(queue, &AmqpQueue::messageReceived, [&] {
        while (!queue->isEmpty()) {
            const QByteArray body = queue->dequeue().payload();
            ++taken;
            if (!body.contains(goodId))
                continue;
            quint32 seq = 0;
            if (!goodSeqOf(body, &seq))
                continue;
            std::lock_guard<std::mutex> lock(m);
            arrivedAt.emplace(seq, nowMs());
        }
    });
    if (!startConsuming(queue))
        return 1;

    std::atomic<quint64> idsOffered{0}, sixteenOffered{0}, modemsOffered{0};
    std::atomic<bool> goodClosed{false};
    std::thread good(goodGateway, connectTo(port, true, 1), std::ref(m), std::ref(sentAt), std::ref(goodClosed));
    std::vector<std::thread> flood;
    flood.emplace_back(newIdEachTime, port, std::ref(idsOffered));
    flood.emplace_back(sixteenAConnection, port, std::ref(sixteenOffered));
    flood.emplace_back(newModems, port, std::ref(modemsOffered));

    std::printf("flooding port %u for %d s...\n", unsigned(port), seconds);
    waitFor([] { return false; }, seconds * 1000);
    stopping = true;
    for (auto& t : flood)
        t.join();
    good.join();
    const quint64 takenAtStop = taken;
    // What the flood left queued still goes out; the good gateway's last records may follow it.
    waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return arrivedAt.size() >= sentAt.size();
    }, 60000);

    qint64 worst = 0;
    int late = 0;
    int missing = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [seq, at] : sentAt) {
            const auto arrived = arrivedAt.find(seq);
            if (arrived == arrivedAt.end()) {
                ++missing;
                continue;
            }
            const qint64 delay = arrived->second - at;
            worst = std::max(worst, delay);
            if (delay > kMaxDelayMs && ++late <= 10)
                std::printf("  late: record %u, sent %lld ms into the run, %lld ms to the queue\n", seq,
                            static_cast<long long>(at), static_cast<long long>(delay));
        }
    }
    std::printf("flood of %d s against one station\n", seconds);
    std::printf("  new heartbeat ids offered on one connection   %10llu\n",
                static_cast<unsigned long long>(idsOffered.load()));
    std::printf("  ids offered 16 a connection                   %10llu\n",
                static_cast<unsigned long long>(sixteenOffered.load()));
    std::printf("  records of new modems offered                 %10llu\n",
                static_cast<unsigned long long>(modemsOffered.load()));
    std::printf("  records taken off the queue during the flood  %10llu\n",
                static_cast<unsigned long long>(takenAtStop));
    std::printf("  good gateway: %zu records sent, %d missing, %d later than %lld ms%s\n", sentAt.size(), missing, late,
                static_cast<long long>(kMaxDelayMs), goodClosed ? " (its connection was closed)" : "");
    std::printf("  longest delay to the queue %8lld ms  target <= %lld ms: %s\n", static_cast<long long>(worst),
                static_cast<long long>(kMaxDelayMs), missing == 0 && worst <= kMaxDelayMs ? "met" : "missed");

    QElapsedTimer stop;
    stop.start();
    const bool ended = station.terminate(120000);
    const qint64 stopMs = stop.elapsed();
    std::printf("  SIGTERM to exit            %8lld ms  target <= %lld ms: %s (exit code %d)\n",
                static_cast<long long>(stopMs), static_cast<long long>(kMaxStopMs),
                ended && stopMs <= kMaxStopMs ? "met" : "missed", station.exitCode());
    client.disconnectFromHost();
    if (reconnectSeconds > 0)
        reconnectFlood(broker, reconnectSeconds);
    broker.stop();
    return 0;
}
