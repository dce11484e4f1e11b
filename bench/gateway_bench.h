#pragma once
// What the gateway port's end-to-end benchmarks share: a private RabbitMQ with their queue, a
// TCPBS tolvar-sim publishing to it, raw peer sockets on its gateway port.

#include "AmqpClient.h"
#include "AmqpQueue.h"
#include "StationProcess.h"
#include "TestBroker.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace gateway_bench {

inline const QString kExchange = QStringLiteral("kavro.messages");
inline const QString kRoutingKey = QStringLiteral("backend.vexa_uplink");

// Runs the event loop until done() holds or ms have passed; done()'s last answer.
inline bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// A blocking connection to the station's gateway port; -1 when it cannot be made. noDelay sends
// each write at once; sendLimitSeconds > 0 makes a send give up after that long (a flood peer:
// the station may stop reading a peer it refused), 0 makes it wait for as long as the station
// does not read (a gateway, whose bytes then wait in its own socket).
inline int connectTo(quint16 port, bool noDelay = false, int sendLimitSeconds = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (noDelay) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (sendLimitSeconds > 0) {
        timeval limit{sendLimitSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const QByteArray& bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// A private RabbitMQ with the bench's queue bound to the station's exchange; false (said on
// standard error) when it does not start.
inline bool startBroker(TestBroker& broker, const QString& queue)
{
    std::printf("starting a private RabbitMQ...\n");
    if (!broker.start() || !broker.declareTestQueue(kExchange, QStringLiteral("topic"), queue, kRoutingKey)) {
        std::fprintf(stderr, "broker: %s\n", qPrintable(broker.errorString()));
        return false;
    }
    return true;
}

// The bench's queue on a client connected to the broker; null (said on standard error) when the
// client does not connect. Its messages come once startConsuming() has run.
inline AmqpQueue* openQueue(AmqpClient& client, const TestBroker& broker, const QString& queue)
{
    client.connectToHost(broker.url());
    if (!waitFor([&] { return client.isConnected(); }, 60000)) {
        std::fprintf(stderr, "consumer did not connect\n");
        return nullptr;
    }
    return client.createQueue(queue);
}

// Starts taking the queue's messages (no acks); false (said on standard error) when it does not.
inline bool startConsuming(AmqpQueue* queue)
{
    if (!waitFor([&] { return queue->isOpen(); }, 60000) || !queue->consume(AmqpQueue::coNoAck) ||
        !waitFor([&] { return queue->isConsuming(); }, 60000)) {
        std::fprintf(stderr, "consumer did not start\n");
        return false;
    }
    return true;
}

// BENCH_KEEP=1 keeps a station's folder (its logs) and names it.
inline void keepIfAsked(QTemporaryDir& dir, const char* what)
{
    if (qEnvironmentVariableIntValue("BENCH_KEEP") == 1) {
        dir.setAutoRemove(false);
        std::printf("%s folder: %s\n", what, qPrintable(dir.path()));
    }
}

// Starts a TCPBS station on a free gateway port, publishing to the broker with a backup on
// disk; its gateway port, or 0 (said on standard error) when it did not start.
inline quint16 startTcpbsStation(StationProcess& station, const TestBroker& broker, int bsId, bool sendDl)
{
    station.writeIni(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nBS_ID=%2\nQORM=true\nLOG_FILE_PATH=station.log\n"
                                    "ERR_LOG_FILE_PATH=errlog.db3\nUSE_BINARY=false\nSAVE_TO_DISK=true\nR_LOGIN=%1\n"
                                    "R_EXCHANGE=%3\nR_ROUTING_KEY=%4\nMODE=bench\n"
                                    "TIME_SYNC=false\n[TRANSMITTER]\nSEND_DL=%5\n")
                         .arg(broker.url())
                         .arg(bsId)
                         .arg(kExchange, kRoutingKey, QLatin1String(sendDl ? "true" : "false")));
    station.writeScenario(QString());
    if (!station.start({QStringLiteral("--gateway-port"), QStringLiteral("0")}) ||
        !waitFor([&] { return station.gatewayPort() != 0; }, 60000)) {
        std::fprintf(stderr, "the station did not start:\n%s\n", station.output().right(2000).constData());
        return 0;
    }
    return station.gatewayPort();
}

} // namespace gateway_bench
