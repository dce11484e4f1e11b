#include "tcp_reader_receiver.h"

#include "LogText.h"
#include "Message_Parser_Protocol_V1_1.h"
#include "SettingsController.h"
#include "downlink_route.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <climits>
#include <iterator>
#include <utility>

namespace {

const QByteArray kHeartbeat = "heartbeat";
const QByteArray kIdMark = "_id:";

quint32 big_endian(const ParserBytes& v)
{
    quint32 out = 0;
    for (uint8_t b : v)
        out = (out << 8) | b;
    return out;
}

QString hex32from5(const char* rec)
{
    return QString::fromLatin1(QByteArray(rec + 5, 32).toHex());
}

// Text of a heartbeat: its bytes as UTF-8 up to the first zero byte.
QString heartbeat_text(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

uint32_t bitrate_of(uint8_t phy)
{
    switch (phy) {
    case 0x15: case 0x1e: return 50;
    case 0x18: case 0x1f: return 400;
    case 0x1a: case 0x20: return 3200;
    case 0x1c: case 0x21: return 25600;
    case 0x22: case 0x23: return 100;
    default: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(phy)));
    }
}

// A read or batch for the log: its length and no more than its first bytes.
QString bytes_for_log(const QByteArray& bytes, int limit, bool upper = false)
{
    QString hex = QString::fromLatin1(bytes.left(limit).toHex());
    if (upper)
        hex = hex.toUpper();
    if (bytes.size() > limit)
        hex += "...";
    return QString("%1 bytes: %2").arg(bytes.size()).arg(hex);
}

// Ids of a census line: a registry may hold tens of thousands, the line shows the first ones.
QString id_list(const QList<quint32>& ids)
{
    constexpr int kShown = 50;
    QStringList t;
    for (int i = 0; i < ids.size() && i < kShown; ++i)
        t << QString::number(ids[i]);
    QString out = t.join(',');
    if (ids.size() > kShown)
        out += QString(",... %1 more").arg(ids.size() - kShown);
    return out;
}

// The tail of a line written after others of its kind were held back.
QString held_back(int count, const char* what)
{
    return count ? QString(" (%1 more %2 since the last line)").arg(count).arg(what) : QString();
}

QString snr_text(float snr)
{
    return QString::number(double(snr), 'g', 6);
}

// A timer interval in ms from seconds, kept within what a timer takes.
int interval_ms(qint64 seconds)
{
    return int(std::min<qint64>(seconds * 1000, INT_MAX));
}

// An RS record in the receiver record layout.
QByteArray rebuild_rs(const QByteArray& rec)
{
    QByteArray out(35, '\0');
    out.insert(1, rec);
    out[33] = char(0x1c);
    out[34] = char(0x0d);
    return out;
}

QElapsedTimer& process_clock()
{
    static QElapsedTimer t;
    if (!t.isValid())
        t.start();
    return t;
}

} // namespace

tcp_reader_receiver::tcp_reader_receiver(SettingsController& settings, QObject* parent)
    : IReceiver(parent), logger(QString()), setCtrlr(settings), msg_parser(new Message_Parser_Protocol_V1_1),
      conns([this] { return monotonic(); })
{
    const auto sink = [this](const QString& text, QTcpSocket* socket, unsigned int id) {
        print_to_log(text, socket, id);
    };
    sockets.set_logger(sink);
    sockets_rs.set_logger(sink);
    // A closed connection whose last ids gave way to the registry's bound goes as an unused one,
    // after the read that registered the newcomer.
    sockets.set_release_sink([this](QTcpSocket* socket) {
        QMetaObject::invokeMethod(this, [this, guarded = QPointer<QTcpSocket>(socket)] {
            if (guarded)
                dropUnusedSocket(guarded);
        }, Qt::QueuedConnection);
    });
}

tcp_reader_receiver::~tcp_reader_receiver()
{
    qDeleteAll(rs_timers);
}

void tcp_reader_receiver::setListenAddress(const QHostAddress& address, std::optional<quint16> port)
{
    listenAddress_ = address;
    listenPort_ = port;
}

void tcp_reader_receiver::setTiming(const Timing& timing)
{
    timing_ = timing;
    if (timing_.utcNow) {
        sockets.set_clock(timing_.utcNow);
        sockets_rs.set_clock(timing_.utcNow);
    }
    if (timing_.monotonicMs)
        sockets_rs.set_monotonic(timing_.monotonicMs);
    if (timing_.flushMs) {
        sockets.set_flush_delay(*timing_.flushMs);
        sockets_rs.set_flush_delay(*timing_.flushMs);
    }
    if (timing_.reconnectMs)
        sockets_rs.set_reconnect_interval(*timing_.reconnectMs);
}

void tcp_reader_receiver::setLimits(const Limits& limits)
{
    limits_ = limits;
}

int tcp_reader_receiver::openGatewayConnections() const
{
    return conns.open_count();
}

quint16 tcp_reader_receiver::serverPort() const
{
    return tcpServer && tcpServer->isListening() ? tcpServer->serverPort() : 0;
}

QString tcp_reader_receiver::logFilePath() const
{
    return getLogpath();
}

qint64 tcp_reader_receiver::monotonic() const
{
    return timing_.monotonicMs ? timing_.monotonicMs() : process_clock().elapsed();
}

bool tcp_reader_receiver::init()
{
    return true;
}

void tcp_reader_receiver::alarm_in(const QString&) {}

void tcp_reader_receiver::start()
{
    const BaseStationParams bs = setCtrlr.getBS_ParamsCopy();

    QStringList parts = bs.logpath_.toString().split('/');
    parts.last() = "tcp_" + parts.last();
    setLogpath(parts.join('/'));

    tcpServer.reset(new QTcpServer);
    const int port = listenPort_ ? int(*listenPort_) : bs.tcp_port_.toInt();
    const bool listening = tcpServer->isListening() || tcpServer->listen(listenAddress_, quint16(port));
    print_to_log(QString("Inited TCP listener port %1 %2").arg(port).arg(listening ? "success" : "fail"), nullptr, 0);
    connect(tcpServer.data(), &QTcpServer::newConnection, this, &tcp_reader_receiver::acceptConnection);
    if (listening)
        emit this->listening(tcpServer->serverAddress().toString(), tcpServer->serverPort());

    qint64 sweepSeconds = bs.tcp_ttl_timeout_.toLongLong();
    if (sweepSeconds <= 0 && !timing_.ttlSweepMs) {
        print_to_log(QString("TCP_TTL_TIMEOUT %1 s is not positive: the sweep runs every 60 minutes").arg(sweepSeconds),
                     nullptr, 0);
        sweepSeconds = 3600;
    }
    ttl_timer.reset(new QTimer);
    connect(ttl_timer.data(), &QTimer::timeout, ttl_timer.data(), [this] { sweep(); }, Qt::DirectConnection);
    ttl_timer->setInterval(timing_.ttlSweepMs ? std::max(1, *timing_.ttlSweepMs) : interval_ms(sweepSeconds));
    ttl_timer->start();

    const int idleMs = timing_.rsIdleMs ? *timing_.rsIdleMs : bs.tcp_rs_timeout_.toInt();
    for (const QString& entry : bs.tcp_rs_.toStringList()) {
        const QStringList hostPort = entry.split(':');
        if (hostPort.size() != 2)
            continue;
        QSharedPointer<QTcpSocket> client(new QTcpSocket);
        tcpClients.append(client);
        // While reading pauses, the device's bytes wait in the kernel (and slow it down), not
        // in an ever-growing buffer here.
        client->setReadBufferSize(kReadBufferBytes);
        const quint16 rsPort = quint16(hostPort[1].toInt());
        client->connectToHost(hostPort[0], rsPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        connect(client.data(), &QTcpSocket::readyRead, this, &tcp_reader_receiver::acceptMessageRS);
        connect(client.data(), &QAbstractSocket::errorOccurred, this, &tcp_reader_receiver::displayErrorRS,
                Qt::QueuedConnection);
        print_to_log("Conected to remote TCP-RS server", client.data(), 0);
        sockets_rs.append_list(client.data(), hostPort[0], rsPort);
        rs_datas.insert(client.data(), QByteArray());
        auto* idle = new QTimer;
        idle->setSingleShot(true);
        idle->setInterval(std::max(0, idleMs));
        connect(idle, &QTimer::timeout, this, &tcp_reader_receiver::acceptMessageRStimeout);
        rs_timers.insert(client.data(), idle);
    }
}

void tcp_reader_receiver::stopReader()
{
    // Everything of the link lives on this thread and goes here, before the thread ends.
    if (ttl_timer)
        ttl_timer->stop();
    ttl_timer.reset();
    qDeleteAll(rs_timers);
    rs_timers.clear();
    sockets.stop();
    sockets_rs.stop();
    for (const auto& client : tcpClients)
        client->abort();
    if (tcpServer) {
        tcpServer->close();
        for (QTcpSocket* s : tcpServer->findChildren<QTcpSocket*>())
            s->abort();
    }
}

void tcp_reader_receiver::acceptConnection()
{
    QTcpSocket* socket = tcpServer->nextPendingConnection();
    if (!socket)
        return;
    // Registered gateways, RS links and the broker keep their descriptors whatever connects here;
    // a connection that holds no registered id makes room for a newcomer.
    conns.prune_closed();
    if (conns.open_connections().size() >= std::max(0, limits_.maxConnections) && !makeRoom(socket)) {
        socket->abort();
        socket->setParent(nullptr);
        socket->deleteLater();
        int leftOut = 0;
        if (logDue(nullptr, "refused", leftOut))
            print_to_log(QString("Refused connection: %1 gateway connections are open").arg(limits_.maxConnections) +
                             held_back(leftOut, "refused"),
                         nullptr, 0);
        return;
    }
    conns.accept(socket);
    // A peer that sends faster than the link reads would otherwise hand it megabytes in one
    // read, and every other gateway would wait for them: each connection gets at most this much
    // a turn, and the rest waits in the kernel, which slows the peer down.
    socket->setReadBufferSize(kReadBufferBytes);
    // The idle limit runs on the station's monotonic clock from accepting, and is not reached
    // while the peer's bytes wait unread in the station (a pause, a late turn).
    afterWait(socket, monotonic(), std::max(0, limits_.idleMs), [this](QTcpSocket* s) { closeIfIdle(s); });
    QPointer<QTcpSocket> guarded(socket);
    connect(socket, &QTcpSocket::readyRead, this, &tcp_reader_receiver::acceptMessage);
    // Queued: the handler may drop registry entries, which must not happen inside a write
    // to this very socket.
    connect(socket, &QAbstractSocket::errorOccurred, this, &tcp_reader_receiver::displayError, Qt::QueuedConnection);
    // The socket may be gone by the time this queued call runs (closed for being idle, say).
    connect(socket, &QAbstractSocket::disconnected, this, [this, guarded] {
        if (guarded)
            dropUnusedSocket(guarded);
    }, Qt::QueuedConnection);
    int leftOut = 0;
    if (logDue(nullptr, "accepted", leftOut))
        print_to_log("Accepted connection" + held_back(leftOut, "accepted"), socket, 0);
}

void tcp_reader_receiver::dropUnusedSocket(QTcpSocket* socket)
{
    if (!tcpServer || socket->parent() != tcpServer.data() || socket->state() != QAbstractSocket::UnconnectedState)
        return;
    // A closed connection's unread bytes are read first; its error handling drops it after.
    if (sockets.refers_to(socket) || conns.has_unread(socket))
        return;
    sockets.forget_socket(socket);
    conns.forget(socket);
    socket->setParent(nullptr);
    socket->deleteLater();
}

void tcp_reader_receiver::closeIfIdle(QTcpSocket* socket)
{
    if (conns.heard(socket) || socket->state() == QAbstractSocket::UnconnectedState)
        return;
    int leftOut = 0;
    if (logDue(nullptr, "idle", leftOut))
        print_to_log(QString("Closed idle connection: no heartbeat or record within %1 ms").arg(limits_.idleMs) +
                         held_back(leftOut, "closed"),
                     socket, 0);
    conns.drop_tail(socket);
    socket->abort();
    dropUnusedSocket(socket);
}

bool tcp_reader_receiver::makeRoom(QTcpSocket* newcomer)
{
    // Never heard, oldest first; else heard but holding no registered id (no gateway id, no
    // child of its own), least recently heard first. Registered gateways are never closed here,
    // nor a connection not heard yet whose bytes wait unread in the station: it may be a
    // gateway the station has not come round to.
    QTcpSocket* victim = nullptr;
    quint64 victimOrder = 0;
    const auto consider = [&](QTcpSocket* s, quint64 order) {
        if (!victim || order < victimOrder) {
            victim = s;
            victimOrder = order;
        }
    };
    const QList<QTcpSocket*> open = conns.open_connections();
    const auto candidate = [&](QTcpSocket* s) {
        return s != newcomer && s->state() != QAbstractSocket::UnconnectedState &&
               (conns.heard(s) || !conns.has_unread(s));
    };
    for (QTcpSocket* s : open)
        if (candidate(s) && !conns.heard(s))
            consider(s, conns.accepted_order(s));
    if (!victim) {
        const QSet<QTcpSocket*> registered = sockets.referenced_sockets();
        for (QTcpSocket* s : open)
            if (candidate(s) && conns.heard(s) && !registered.contains(s))
                consider(s, conns.heard_order(s));
    }
    if (!victim)
        return false;
    int leftOut = 0;
    if (logDue(nullptr, "made room", leftOut))
        print_to_log(QString("Closed connection to make room: %1 gateway connections are open")
                             .arg(limits_.maxConnections) +
                         held_back(leftOut, "closed"),
                     victim, 0);
    conns.drop_tail(victim);
    victim->abort();
    dropUnusedSocket(victim);
    return true;
}

void tcp_reader_receiver::afterWait(QTcpSocket* socket, qint64 since, qint64 waitMs,
                                    const std::function<void(QTcpSocket*)>& then)
{
    const qint64 left = std::max<qint64>(0, since + waitMs - monotonic());
    const qint64 delay = timing_.checkMs ? std::min<qint64>(std::max(0, *timing_.checkMs), left) : left;
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(int(std::min<qint64>(delay, INT_MAX)), socket, [this, guarded, since, waitMs, then] {
        if (!guarded)
            return;
        if (monotonic() - since < waitMs) {
            afterWait(guarded, since, waitMs, then);
        } else if (conns.has_unread(guarded)) {
            // The peer's bytes wait in the station: the station is late, not the peer. Look
            // again once they may have been read.
            const int retry = timing_.checkMs ? std::max(1, *timing_.checkMs) : kUnreadRetryMs;
            QTimer::singleShot(retry, guarded, [this, guarded, since, waitMs, then] {
                if (guarded)
                    afterWait(guarded, since, waitMs, then);
            });
        } else {
            then(guarded);
        }
    });
}

void tcp_reader_receiver::markHeard(QTcpSocket* socket)
{
    conns.mark_heard(socket);
    // Strikes count bad records since the last good record or heartbeat.
    sockets.clear_strikes(socket);
}

bool tcp_reader_receiver::logDue(QTcpSocket* socket, const QString& kind, int& leftOut)
{
    return conns.log_due(socket, kind, leftOut);
}

QTcpSocket* tcp_reader_receiver::limiterOf(QTcpSocket* socket) const
{
    // Connections that never sent anything good share one budget of lines: a peer that connects
    // again and again with junk writes no more than one that stays.
    return conns.heard(socket) ? socket : nullptr;
}

void tcp_reader_receiver::keepTail(QTcpSocket* socket, const Tail& tail)
{
    conns.keep_tail(socket, tail);
    if (tail.bytes != kHeartbeat)
        return;
    // An old-style gateway's heartbeat may be all it sends: it is taken as one once its second
    // has passed on the station's monotonic clock and nothing the gateway sent after it waits
    // unread in the station. Kept record bytes have no time limit: the bytes that follow them
    // decide.
    const qint64 since = tail.since;
    afterWait(socket, since, kBareHeartbeatMs, [this, since](QTcpSocket* s) { finishBareHeartbeat(s, since); });
}

void tcp_reader_receiver::finishBareHeartbeat(QTcpSocket* socket, qint64 since)
{
    const Tail* tail = conns.tail(socket);
    if (!tail || tail->bytes != kHeartbeat || tail->since != since)
        return;
    conns.drop_tail(socket);
    oldStyleHeartbeat(socket, kHeartbeat);
}

void tcp_reader_receiver::displayError(QAbstractSocket::SocketError)
{
    // What the peer sent before it closed is its data all the same: bytes still unread in the
    // station (behind a reading pause, a late turn) are read before the connection is let go.
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        afterWait(socket, monotonic(), 0, [this](QTcpSocket* s) { rejectAfterError(s); });
}

void tcp_reader_receiver::rejectAfterError(QTcpSocket* socket)
{
    int leftOut = 0;
    if (conns.heard(socket) || logDue(nullptr, "error", leftOut))
        print_to_log(QString("Rejected socket error. %1").arg(socket->errorString()) + held_back(leftOut, "errors"), socket,
                     sockets.id(socket));
    sockets.reject(socket, true);
    conns.drop_tail(socket);
    dropUnusedSocket(socket);
}

void tcp_reader_receiver::displayErrorRS(QAbstractSocket::SocketError)
{
    // As for a gateway: the device's last bytes are read before its socket is closed.
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    afterWait(socket, monotonic(), 0, [this](QTcpSocket* s) {
        print_to_log(QString("Rejected socket error. %1").arg(s->errorString()), s, 0);
        sockets_rs.reject(s);
    });
}

void tcp_reader_receiver::acceptMessage()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    readTurn(socket);
}

bool tcp_reader_receiver::readingPaused(QTcpSocket* socket, const std::function<void(QTcpSocket*)>& retry)
{
    // The station takes records more slowly than a flood can bring them. While many wait, the
    // peers' bytes stay in their sockets (and the senders slow down) instead of piling up in
    // memory ahead of every other gateway's records. Every gateway connection and RS link
    // waits alike; what waits counts as unread, so no time limit runs out on it meanwhile.
    if (!backlog_ || backlog_() < kMaxWaitingRecords)
        return false;
    int leftOut = 0;
    if (logDue(nullptr, "backlog", leftOut))
        print_to_log(QString("Reading paused: %1 records wait to be sent").arg(kMaxWaitingRecords) +
                         held_back(leftOut, "pauses"),
                     nullptr, 0);
    if (!conns.defer(socket))
        return true;
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(kBacklogRetryMs, socket, [this, guarded, retry] {
        if (!guarded)
            return;
        conns.undefer(guarded);
        if (guarded->bytesAvailable() > 0)
            retry(guarded);
    });
    return true;
}

void tcp_reader_receiver::readTurn(QTcpSocket* socket)
{
    if (readingPaused(socket, [this](QTcpSocket* s) { readTurn(s); }))
        return;
    handleGatewayRead(socket, socket->readAll());
}

void tcp_reader_receiver::setBacklog(std::function<qint64()> waiting)
{
    backlog_ = std::move(waiting);
}

void tcp_reader_receiver::handleGatewayRead(QTcpSocket* socket, const QByteArray& bytes)
{
    // Connections that have sent nothing good yet share one budget for their read lines. A
    // heard one writes the line of every read that holds an accepted record, and the others
    // within its per-second budget; past it, the line waits to see whether a record comes.
    const QString line = "Recieved " + bytes_for_log(bytes, kLoggedReadBytes);
    int leftOut = 0;
    bool counted = false;
    if (!conns.heard(socket)) {
        if (logDue(nullptr, "read", leftOut))
            print_to_log(line + held_back(leftOut, "reads"), socket, 0);
    } else if (conns.line_fits(socket, "read")) {
        print_to_log(line + held_back(conns.lines_left_out(socket, "read"), "reads"),
                     socket, 0);
        counted = true;
    } else {
        heldRead_ = HeldLine{socket, line};
    }
    const quint64 acceptedBefore = acceptedRecords_;
    processGatewayRead(socket, bytes);
    const bool held = heldRead_.has_value();
    heldRead_.reset();
    if (acceptedRecords_ != acceptedBefore)
        return;
    if (counted)
        conns.take_line(socket, "read", leftOut);
    else if (held)
        conns.leave_out_line(socket, "read");
}

void tcp_reader_receiver::writeHeldReadLine()
{
    if (!heldRead_)
        return;
    const HeldLine line = *std::exchange(heldRead_, std::nullopt);
    print_to_log(line.text + held_back(conns.lines_left_out(line.socket, "read"), "reads"),
                 line.socket, 0);
}

void tcp_reader_receiver::processGatewayRead(QTcpSocket* socket, const QByteArray& bytes)
{
    QByteArray data = bytes;
    Tail tail = conns.take_tail(socket);
    if (tail.undecided && bytes.startsWith(kHeartbeat)) {
        // The gateway's writes begin again here, so no more evidence comes for the kept bytes:
        // they are taken as they show best now, and what is left of them is dropped.
        if (!scanGatewayBytes(socket, tail.bytes, chooseStart(tail, false, true), tail.readStarts))
            return;
        conns.drop_tail(socket);
        tail = Tail();
    }
    // "heartbeat" alone at the end of a read: the rest of a heartbeat with id comes in this
    // read, or it was an old-style heartbeat. This read's first bytes decide, whatever the time
    // since: a station late with its turn must not make a heartbeat with id an old-style one.
    if (!tail.undecided && tail.bytes == kHeartbeat && !(bytes.startsWith(kIdMark) || kIdMark.startsWith(bytes))) {
        oldStyleHeartbeat(socket, tail.bytes);
        tail = Tail();
    }
    // TCP keeps no write boundaries: a heartbeat cut at the end of the last read goes on here.
    if (!tail.undecided && !tail.bytes.isEmpty() && kHeartbeat.startsWith(tail.bytes.left(kHeartbeat.size()))) {
        const QByteArray joined = tail.bytes + bytes;
        if (heartbeatUnfinished(joined, 0)) {
            keepTail(socket, Tail{joined, tail.since, {}, false});
            return;
        }
        if (joined.startsWith(kHeartbeat)) {
            // The four id bytes carry no check; a record that passes its check does. When this
            // read begins records that the joined heartbeat would put out of step, the cut
            // heartbeat was never finished and the read is taken from its first byte.
            const int afterHeartbeat =
                joined.mid(kHeartbeat.size(), kIdMark.size()) == kIdMark ? kHeartbeat.size() + kIdMark.size() + 4
                                                                          : joined.size();
            if (alignmentScore(bytes, 0, false, nullptr) > alignmentScore(joined, afterHeartbeat, false, nullptr)) {
                if (sockets.reject(socket, false))
                    return;
            } else {
                data = joined;
            }
            tail = Tail();
        }
    }

    QByteArray rest = data;
    if (data.startsWith(kHeartbeat)) {
        const int mark = data.indexOf(kIdMark);
        const int end = mark + kIdMark.size() + 4;
        if ((mark < 0 || data.size() < end) && data.size() < kRecordSize && heartbeatUnfinished(data, 0)) {
            keepTail(socket, Tail{data, monotonic(), {}, false});
            return;
        }
        if (mark < 0) {
            oldStyleHeartbeat(socket, data);
            return;
        }
        if (data.size() < end) {
            // The id is cut short: nothing to register.
            sockets.reject(socket, false);
            return;
        }
        if (!heartbeatWithId(socket, data.left(end)))
            return;
        rest = data.mid(end);
        if (rest.isEmpty())
            return;
        tail = Tail();
    }
    if (tail.bytes.isEmpty()) {
        scanGatewayBytes(socket, rest, 0, {0});
        return;
    }

    // Kept bytes go on with this read. They have no time limit: a station late with its next
    // turn still gets the record's rest first.
    Tail joinedTail = tail;
    joinedTail.readStarts.append(joinedTail.bytes.size());
    joinedTail.bytes += rest;
    if (!joinedTail.undecided) {
        if (joinedTail.bytes.size() < kRecordSize) {
            conns.keep_tail(socket, joinedTail);
            return;
        }
        const QByteArray joined = joinedTail.bytes.left(kRecordSize);
        if (recordPassesCrc(joined)) {
            if (handleRecord(socket, joined) == RecordResult::SocketClosed)
                return;
            scanGatewayBytes(socket, joinedTail.bytes, kRecordSize, joinedTail.readStarts);
            return;
        }
        const bool closed = sockets.reject(socket, false);
        logFailedJoin(socket, closed);
        if (closed)
            return;  // the failed join was the last strike
        joinedTail.undecided = true;
    }
    // Either the kept bytes were junk and a read began the records, or they were the head of
    // a bad record and its rest opened this read: the bytes themselves show which.
    const int start = chooseStart(joinedTail, false, false);
    if (start < 0) {
        conns.keep_tail(socket, joinedTail);
        return;
    }
    logRealigned(socket, start, joinedTail.bytes.size());
    scanGatewayBytes(socket, joinedTail.bytes, start, joinedTail.readStarts);
}

bool tcp_reader_receiver::scanGatewayBytes(QTcpSocket* socket, const QByteArray& rest, int pos, const QList<int>& starts)
{
    while (pos < rest.size()) {
        // A heartbeat where a record would begin: the gateway wrote it between records.
        if (heartbeatAt(rest, pos)) {
            if (heartbeatUnfinished(rest, pos))
                break;
            if (rest.mid(pos + kHeartbeat.size(), kIdMark.size()) != kIdMark) {
                oldStyleHeartbeat(socket, rest.mid(pos));
                return true;
            }
            const int size = kHeartbeat.size() + kIdMark.size() + 4;
            if (!heartbeatWithId(socket, rest.mid(pos, size)))
                return false;
            pos += size;
            continue;
        }
        if (rest.size() - pos < kRecordSize)
            break;
        const RecordResult r = handleRecord(socket, rest.mid(pos, kRecordSize));
        pos += kRecordSize;
        if (r == RecordResult::SocketClosed)
            return false;  // the rest of a rejected gateway's read is not looked at
    }
    if (pos < rest.size()) {
        Tail left{rest.mid(pos), monotonic(), {}, false};
        for (int s : starts)
            if (s >= pos)
                left.readStarts.append(s - pos);
        keepTail(socket, left);
    }
    return true;
}

bool tcp_reader_receiver::heartbeatAt(const QByteArray& bytes, int pos)
{
    return bytes.at(pos) == kHeartbeat.at(0) && bytes.mid(pos, kHeartbeat.size()) == kHeartbeat.left(bytes.size() - pos);
}

int tcp_reader_receiver::alignmentScore(const QByteArray& bytes, int start, bool rs, QList<int>* path)
{
    // The scan of the read, without acting on anything. A record of another kind would be
    // taken as it stands, unchecked: it is no evidence of a record boundary.
    const int size = rs ? kRsRecordSize : kRecordSize;
    int score = 0;
    int items = 0;
    int pos = start;
    while (pos < bytes.size() && items < kScoredItems) {
        if (path)
            path->append(pos);
        if (!rs && heartbeatAt(bytes, pos)) {
            if (heartbeatUnfinished(bytes, pos))
                break;
            ++score;
            ++items;
            if (bytes.mid(pos + kHeartbeat.size(), kIdMark.size()) != kIdMark)
                break;  // an old-style heartbeat takes the rest of the read
            pos += kHeartbeat.size() + kIdMark.size() + 4;
            continue;
        }
        if (bytes.size() - pos < size)
            break;
        const QByteArray window = bytes.mid(pos, size);
        const auto kind = static_cast<uint8_t>(window[0]);
        if (rs ? rsRecordPasses(window) : (kind >= 0x0d && kind <= 0x0f && recordPassesCrc(window)))
            ++score;
        ++items;
        pos += size;
    }
    return score;
}

int tcp_reader_receiver::chooseStart(const Tail& tail, bool rs, bool final)
{
    // Candidate starts: right after the joined bytes, and the first byte of each read the kept
    // bytes hold (a peer writes whole records, so a read often begins one). The tail's own
    // first byte is the failed join itself.
    // A peer that sends a byte a read offers many starts; the latest kCandidateReads are looked
    // at, so a choice costs a bounded number of checks.
    const int size = rs ? kRsRecordSize : kRecordSize;
    QList<int> starts{size};
    for (int i = tail.readStarts.size() - 1; i >= 0 && starts.size() <= kCandidateReads; --i) {
        const int s = tail.readStarts[i];
        if (s > 0 && s < tail.bytes.size() && !starts.contains(s))
            starts.append(s);
    }
    std::sort(starts.begin(), starts.end());
    struct Candidate {
        int start;
        int score;
        QList<int> path;
    };
    QList<Candidate> cands;
    for (int s : starts) {
        Candidate c{s, 0, {}};
        c.score = alignmentScore(tail.bytes, s, rs, &c.path);
        cands.append(c);
    }
    // Two starts of one alignment: the later one skips windows the earlier one has shown to be
    // no record, so an earlier one that shows no more is left out.
    QList<Candidate> kept;
    for (int i = 0; i < cands.size(); ++i) {
        bool covered = false;
        for (int j = i + 1; j < cands.size() && !covered; ++j)
            covered = cands[i].path.contains(cands[j].start) && cands[j].score == cands[i].score;
        if (!covered)
            kept.append(cands[i]);
    }
    int best = -1;
    QList<int> winners;
    for (const Candidate& c : kept) {
        if (c.score > best) {
            best = c.score;
            winners = {c.start};
        } else if (c.score == best) {
            winners.append(c.start);
        }
    }
    if (winners.size() == 1)
        return winners.first();
    if (!final && tail.bytes.size() < size * (1 + kUndecidedRecords))
        return -1;
    // Still even: the newest read if it holds good records, else right after the join.
    const int newest = tail.readStarts.isEmpty() ? -1 : tail.readStarts.last();
    if (best > 0 && winners.contains(newest))
        return newest;
    return winners.contains(size) ? size : winners.first();
}

void tcp_reader_receiver::logFailedJoin(QTcpSocket* socket, bool closed)
{
    int leftOut = 0;
    if ((closed && conns.heard(socket)) || logDue(limiterOf(socket), "rejected", leftOut))
        print_to_log(QString(closed ? "Rejected bad message: kept bytes and the next read make no record. "
                                      "Rejected socket."
                                    : "Rejected bad message: kept bytes and the next read make no record.") +
                         held_back(leftOut, "rejected"),
                     socket, 0);
}

void tcp_reader_receiver::logRealigned(QTcpSocket* socket, int skipped, int kept)
{
    int leftOut = 0;
    if (logDue(limiterOf(socket), "realigned", leftOut))
        print_to_log(QString("Records taken from byte %1 of %2 kept after a failed join").arg(skipped).arg(kept) +
                         held_back(leftOut, "realigned"),
                     socket, 0);
}

bool tcp_reader_receiver::heartbeatUnfinished(const QByteArray& bytes, int pos)
{
    // Shorter than "heartbeat_id:" and its 4 id bytes, and the same as far as it goes. A lone
    // "heartbeat" is one too until the next read shows whether "_id:" follows.
    static const QByteArray withId = kHeartbeat + kIdMark;
    if (bytes.size() - pos >= withId.size() + 4)
        return false;
    return withId.startsWith(bytes.mid(pos, withId.size()));
}

void tcp_reader_receiver::oldStyleHeartbeat(QTcpSocket* socket, const QByteArray& bytes)
{
    const QString text = heartbeat_text(bytes).left(kHeartbeatTextLimit);
    sockets.save_last_hearbeat(0, socket, text);
    int leftOut = 0;
    if (conns.take_line(socket, "heartbeat", leftOut))
        print_to_log(QString("Heartbeat %1 bytes: %2").arg(bytes.size()).arg(LogText::escaped(text)) + held_back(leftOut, "heartbeats"),
                     socket, 0);
    markHeard(socket);
}

bool tcp_reader_receiver::heartbeatWithId(QTcpSocket* socket, const QByteArray& bytes)
{
    const auto* idBytes = reinterpret_cast<const uchar*>(bytes.constData()) + bytes.size() - 4;
    const quint32 id = quint32(idBytes[0]) | quint32(idBytes[1]) << 8 | quint32(idBytes[2]) << 16 |
                       quint32(idBytes[3]) << 24;
    // A gateway sends one id. A connection offering new ones without end would fill the
    // registry and the heartbeat table until the TTL.
    if (conns.offer_id(socket, id, kHeartbeatIdsPerConnection) == gateway_connections::IdOffer::Full) {
        const bool closed = sockets.reject(socket, false);
        int leftOut = 0;
        if ((closed && conns.heard(socket)) || logDue(limiterOf(socket), "heartbeat ids", leftOut))
            print_to_log(QString("Refused heartbeat with id %1: this connection has already registered %2 ids.")
                                 .arg(id)
                                 .arg(kHeartbeatIdsPerConnection) +
                             (closed ? " Rejected socket." : "") + held_back(leftOut, "refused"),
                         socket, 0);
        return !closed;
    }
    const QByteArray rewritten = bytes.left(bytes.size() - 4) + QByteArray::number(id);
    const QString text = heartbeat_text(rewritten);
    int leftOut = 0;
    if (conns.take_line(socket, "heartbeat", leftOut))
        print_to_log(QString("Heartbeat %1 bytes: %2").arg(rewritten.size()).arg(LogText::escaped(text)) + held_back(leftOut, "heartbeats"),
                     socket, id);
    sockets.save_last_hearbeat(id, socket, text);
    if (sockets.append(id, socket))
        print_to_log("Appended parent modem", socket, id);
    markHeard(socket);
    return true;
}

QByteArray tcp_reader_receiver::rebuild(const QByteArray& record, QSharedPointer<message_point>& mp)
{
    const auto kind = static_cast<uint8_t>(record[0]);
    const char phy = record[1];
    QByteArray out(35, '\0');
    char type = char(0x0d);
    switch (kind) {
    case 0x0e: {
        std::vector<uint8_t> word(record.constBegin() + 4, record.constBegin() + kRecordSize);
        p_dec.decode(word);
        out.insert(5, QByteArray(reinterpret_cast<const char*>(word.data()), int(word.size())));
        type = char(0x0e);
        mp->SNR = 100.0f;
        mp->FREQ = 0;
        break;
    }
    case 0x0f: {
        const auto* f = reinterpret_cast<const uchar*>(record.constData()) + 2;
        mp->FREQ = quint64(f[0]) | quint64(f[1]) << 8 | quint64(f[2]) << 16 | quint64(f[3]) << 24;
        mp->SNR = float(static_cast<int8_t>(record[6]));
        out.insert(5, record.mid(7, 19));
        break;
    }
    case 0x0d:
        out.insert(5, record.mid(4, 16));
        mp->SNR = 100.0f;
        mp->FREQ = 0;
        break;
    default:
        // Taken as it stands; one zero byte after it gives the parser its 37 bytes.
        mp->FREQ = 0;
        return record + QByteArray(1, '\0');
    }
    out[33] = phy;
    out[34] = type;
    return out;
}

bool tcp_reader_receiver::recordPassesCrc(const QByteArray& record)
{
    auto probe = QSharedPointer<message_point>::create();
    const QByteArray rebuilt = rebuild(record, probe);
    return read_messages(probe.data(), rebuilt.constData(), 0, Check::Probe);
}

tcp_reader_receiver::RecordResult tcp_reader_receiver::handleRecord(QTcpSocket* socket, const QByteArray& record)
{
    auto mp = QSharedPointer<message_point>::create();
    const QByteArray rebuilt = rebuild(record, mp);
    // The frequency line goes with the record's other lines: with the rejection lines when
    // those are due, always for a good record.
    const auto logFreq = [&] {
        if (static_cast<uint8_t>(record[0]) == 0x0f)
            print_to_log(QString("Got FREQ= %1").arg(mp->FREQ), nullptr, 0);
    };
    if (!read_messages(mp.data(), rebuilt.constData(), bitrate_of(static_cast<uint8_t>(record[1])),
                       Check::FillQuietly)) {
        const bool closed = sockets.reject(socket, false);
        int leftOut = 0;
        if ((closed && conns.heard(socket)) || logDue(limiterOf(socket), "rejected", leftOut)) {
            // The cause, then the verdict; a socket that keeps sending junk gets these lines once
            // every 10 s, with the count of bad records in between.
            logFreq();
            message_point probe;
            read_messages(&probe, rebuilt.constData(), 0, Check::Fill);
            print_to_log(QString(closed ? "Rejected bad message. Rejected socket." : "Rejected bad message.") +
                             held_back(leftOut, "rejected"),
                         socket, 0);
        }
        return closed ? RecordResult::SocketClosed : RecordResult::Refused;
    }
    logFreq();
    markHeard(socket);

    const quint32 id = mp->ID;
    const vexa_sockets::LastHB hb = sockets.last_hertbeat(socket);
    if (hb.hb_str.isEmpty() || hb.id == 0) {
        if (sockets.append(id, socket))
            print_to_log(QString("Appended parent modem %1").arg(id), socket, id);
    } else if (hb.id == id) {
        if (sockets.append(id, socket))
            print_to_log(QString("Reappended parent modem %1").arg(id), socket, id);
    } else {
        // A copy that moves the modem to this gateway is still a copy: the parent switch and
        // the duplicate check are separate questions.
        if (sockets.append_child(id, socket, mp->SNR, mp.data()))
            print_to_log(QString("Appended child modem %1 (parent gw: %2)").arg(id).arg(sockets.id(socket)), socket, id);
        if (sockets.check_for_dublicate(id, socket, mp.data())) {
            print_to_log(QString("Child send message already received(snr:%1, gw:%2), is it dublicate? Message rejected.")
                             .arg(snr_text(mp->SNR))
                             .arg(sockets.id(socket)),
                         socket, id);
            return RecordResult::Refused;
        }
    }
    print_to_log(QString("Accepted good message modem(snr:%1, parent gw:%2)").arg(snr_text(mp->SNR)).arg(sockets.id(socket)),
                 socket, id);
    ++acceptedRecords_;
    emit message_ready(mp);
    return RecordResult::Accepted;
}

bool tcp_reader_receiver::read_messages(message_point* mp, const char* rec, uint32_t bitrate, Check check)
{
    const bool quiet = check != Check::Fill;
    const ParserBytes typeBytes = msg_parser->get_parameter(Protocol_Version, rec);
    const uint8_t type = typeBytes.empty() ? 0 : typeBytes[0];
    const auto copy_packet = [mp](const ParserBytes& data) {
        std::fill(std::begin(mp->packet), std::end(mp->packet), 0);
        std::copy_n(data.begin(), std::min<size_t>(data.size(), sizeof(mp->packet)), mp->packet);
    };
    if (type == RECORD_TYPE_D) {
        mp->TYPE = Protocol_D;
        copy_packet(msg_parser->get_parameter(Packet_Data, rec));
        mp->P_CRC = big_endian(msg_parser->get_parameter(CRC, rec));
        if (!msg_parser->is_crc32_of_packet_ok(rec)) {
            if (!quiet)
                print_to_log(QString("Message D CRC error: %1").arg(hex32from5(rec)), nullptr, 0);
            return false;
        }
        const ParserBytes c8 = msg_parser->get_parameter(CRC_8D, rec);
        mp->CRC8_D = c8.empty() ? 0 : c8[0];
    } else if (type == RECORD_TYPE_E) {
        mp->TYPE = Protocol_E;
        copy_packet(msg_parser->get_parameter(Packet_Data, rec));
        mp->P_CRC = big_endian(msg_parser->get_parameter(CRC, rec));
        const ParserBytes mic = msg_parser->get_parameter(Crypto_MIC, rec);
        mp->CRYPTO_MIC = big_endian(mic);
        mp->CRC8_D = mic.empty() ? 0 : mic.back();
        const ParserBytes iter = msg_parser->get_parameter(Crypto_Iter, rec);
        mp->CRYPTO_ITER = iter.empty() ? 0 : iter[0];
        if (!msg_parser->is_crc32_of_packet_ok(rec)) {
            if (!quiet)
                print_to_log(QString("Message E CRC error: %1").arg(hex32from5(rec)), nullptr, 0);
            return false;
        }
    } else {
        if (!quiet) {
            print_to_log("Wrong protocol type: " + QString::number(int(static_cast<int8_t>(type)), 16), nullptr, 0);
            print_to_log(QString("rbuf: %1").arg(hex32from5(rec)), nullptr, 0);
        }
        return false;
    }
    if (check == Check::Probe)
        return true;
    mp->ID = readMessageID(mp->TYPE, rec);
    const ParserBytes payload = msg_parser->get_parameter(Payload, rec);
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), 8), mp->PAYLOAD);
    const ParserBytes flags = msg_parser->get_parameter(Flags, rec);
    mp->FLAGS = flags.empty() ? 0 : flags[0];
    writeHeldReadLine();
    print_to_log(QString("rbuf: %1").arg(hex32from5(rec)), nullptr, 0);
    mp->rotation = 0;
    mp->band = false;
    mp->bitrate = bitrate;
    mp->RSSI = 50.0f;
    mp->NOISE = -150.0f;
    mp->demod_method = Demod_Methods(0);
    mp->time = QDateTime::currentDateTime().addMSecs(-3040);
    mp->total = 1;
    return true;
}

uint32_t tcp_reader_receiver::readMessageID(Protocol_Types type, const char* rec) const
{
    if (!rec || (type != Protocol_D && type != Protocol_E))
        return 0;
    const ParserBytes id = msg_parser->get_parameter(Message_ID, rec);
    const size_t n = type == Protocol_D ? 3 : 4;
    return big_endian(ParserBytes(id.begin(), id.begin() + std::min(n, id.size())));
}

void tcp_reader_receiver::acceptMessageRS()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    readRs(socket);
}

void tcp_reader_receiver::readRs(QTcpSocket* socket)
{
    if (readingPaused(socket, [this](QTcpSocket* s) { readRs(s); }))
        return;
    QByteArray& pending = rs_datas[socket];
    pending += socket->readAll();
    if (pending.size() >= kRsBatchLimit) {
        // A device that never pauses is still read, in batches of 4 KiB.
        handleRsBatch(socket, std::exchange(pending, QByteArray()));
        return;
    }
    if (QTimer* idle = rs_timers.value(socket))
        idle->start();
}

void tcp_reader_receiver::acceptMessageRStimeout()
{
    QTcpSocket* socket = nullptr;
    for (auto it = rs_timers.constBegin(); it != rs_timers.constEnd(); ++it)
        if (it.value() == sender())
            socket = it.key();
    qDebug() << "RS batch ended:" << sender() << socket;
    if (!socket)
        return;
    handleRsBatch(socket, std::exchange(rs_datas[socket], QByteArray()));
}

bool tcp_reader_receiver::rsRecordPasses(const QByteArray& record)
{
    message_point probe;
    return record.size() == kRsRecordSize &&
           read_messages(&probe, rebuild_rs(record).constData(), 25600, Check::Probe);
}

void tcp_reader_receiver::handleRsBatch(QTcpSocket* socket, const QByteArray& bytes)
{
    print_to_log(bytes_for_log(bytes, kLoggedReadBytes, true), socket, 0);
    const auto logRejected = [&](const QByteArray& rebuilt) {
        int leftOut = 0;
        if (logDue(socket, "rejected", leftOut)) {
            message_point probe;
            read_messages(&probe, rebuilt.constData(), 25600, Check::Fill);
            print_to_log("Rejected bad message." + held_back(leftOut, "rejected"), socket, 0);
        }
    };
    QByteArray data = bytes;
    QList<int> starts{0};
    int pos = 0;
    Tail tail = conns.take_tail(socket);
    if (!tail.bytes.isEmpty()) {
        // Kept bytes go on with this batch, however long after they came: a record may come in
        // any number of pieces, and the station's own delays do not cut it.
        tail.readStarts.append(tail.bytes.size());
        tail.bytes += data;
        if (!tail.undecided) {
            if (tail.bytes.size() < kRsRecordSize) {
                conns.keep_tail(socket, tail);
                return;
            }
            const QByteArray joined = tail.bytes.left(kRsRecordSize);
            if (!rsRecordPasses(joined)) {
                logRejected(rebuild_rs(joined));
                tail.undecided = true;
            }
        }
        if (tail.undecided) {
            // A junk tail before a batch aligned on records, or the head of a bad record whose
            // rest opens this batch: the bytes themselves show which.
            pos = chooseStart(tail, true, false);
            if (pos < 0) {
                conns.keep_tail(socket, tail);
                return;
            }
            logRealigned(socket, pos, tail.bytes.size());
        }
        data = tail.bytes;
        starts = tail.readStarts;
    }
    for (; data.size() - pos >= kRsRecordSize; pos += kRsRecordSize) {
        auto mp = QSharedPointer<message_point>::create();
        mp->FREQ = 0;
        mp->SNR = 100.0f;
        const QByteArray rebuilt = rebuild_rs(data.mid(pos, kRsRecordSize));
        if (!read_messages(mp.data(), rebuilt.constData(), 25600, Check::FillQuietly)) {
            logRejected(rebuilt);
            continue;
        }
        if (sockets_rs.append(mp->ID, socket))
            print_to_log("Appended modem", socket, mp->ID);
        print_to_log("Accepted good message modem", socket, mp->ID);
        emit message_ready(mp);
    }
    if (pos < data.size()) {
        Tail left{data.mid(pos), monotonic(), {}, false};
        for (int s : starts)
            if (s >= pos)
                left.readStarts.append(s - pos);
        conns.keep_tail(socket, left);
    }
}

void tcp_reader_receiver::sweep()
{
    const BaseStationParams bs = setCtrlr.getBS_ParamsCopy();
    qint64 ttl = bs.tcp_ttl_.toLongLong();
    if (ttl <= 0) {
        print_to_log(QString("TCP_TTL %1 s is not positive: 720 minutes apply").arg(ttl), nullptr, 0);
        ttl = 720 * 60;
    }
    const auto now = [this] { return timing_.utcNow ? timing_.utcNow() : QDateTime::currentDateTimeUtc(); };
    // A gateway whose bytes wait unread in the station has not gone quiet: the station has
    // not read it yet (a pause, a late turn). Its ids count as active now.
    for (QTcpSocket* s : conns.open_connections())
        if (s->state() == QAbstractSocket::ConnectedState && conns.has_unread(s))
            sockets.refresh_dates(s);
    const QList<quint32> gone = sockets.clear(now().addSecs(-ttl));
    const QList<unsigned int> goneRs = sockets_rs.clear(now().addSecs(-ttl));
    print_to_log(QString("Closed by TTL %1 socket(s)").arg(gone.size()), nullptr, 0);
    print_to_log(QString("Closed by TTL %1 RS device(s)").arg(goneRs.size()), nullptr, 0);
    print_to_log(QString("Total active gateway(s): %1[%2]").arg(sockets.gw_size()).arg(id_list(sockets.gw_list())),
                 nullptr, 0);
    const QList<quint32> children = sockets.child_list();
    print_to_log(QString("Total childs(s): %1[%2]").arg(children.size()).arg(id_list(children)), nullptr, 0);

    // Closed gateway sockets that no entry refers to any more.
    if (tcpServer)
        for (QTcpSocket* s : tcpServer->findChildren<QTcpSocket*>())
            dropUnusedSocket(s);
}

void tcp_reader_receiver::write_socket_rx(unsigned int modem_id, QByteArray data)
{
    route_downlink(sockets_rs, sockets, modem_id, data,
                   [this](const QString& text, unsigned int id) { print_to_log(text, nullptr, id); });
}

receiver_info tcp_reader_receiver::info()
{
    receiver_info r;
    r.aver_noiseBand1 = -100.0f;
    r.aver_noiseBand2 = -100.0f;
    r.state = 4;
    r.active = true;
    r.band1_offset = 100;
    r.band2_offset = 100;
    r.fpga_info_.firmware_ver = 0;
    r.fpga_info_.hardware_ver = 0;
    r.fpga_info_.compilation_dt = QDateTime::fromSecsSinceEpoch(0, Qt::LocalTime);
    r.fpga_info_.fpga_bs_type = TCPBS;
    r.fpga_info_.fpga_rpi_protocol_version = 0;
    const QList<vexa_phy_channel_t> rates{UL_DBPSK_50_PROT_D, UL_PSK_200, UL_DBPSK_400_PROT_D, UL_PSK_500,
                                          UL_DBPSK_3200_PROT_D, UL_PSK_5000, UL_DBPSK_25600_PROT_D, UL_PSK_FASTDL,
                                          UL_DBPSK_50_PROT_E, UL_DBPSK_400_PROT_E, UL_DBPSK_3200_PROT_E,
                                          UL_DBPSK_25600_PROT_E};
    r.fpga_info_.supported_ul_bitrates_band1 = rates;
    r.fpga_info_.bandwidth1 = 100000;
    r.fpga_info_.bandwidth2 = 100000;
    r.fpga_info_.supported_ul_bitrates_band2 = rates;
    r.fpga_temperature_ = 25.0f;
    return r;
}

void tcp_reader_receiver::print_to_log(const QString& text, QTcpSocket* socket, uint32_t id)
{
    const QString esc = QString(QChar(0x1B));
    const QString time = esc + "[1;37m" + QDateTime::currentDateTimeUtc().toString("yyyy.MM.dd hh:mm:ss.zzz") + esc + "[0m";
    QString socketColumn(50, ' ');
    QString idColumn(9, ' ');
    if (socket || id != 0) {
        if (id == 0)
            id = sockets.id(socket);
        idColumn = esc + "[1;32m" + QString::number(id).rightJustified(9, ' ') + esc + "[0m";
        if (socket)
            socketColumn = QString("0x%1 %2:%3")
                               .arg(quintptr(socket), 16, 16, QChar('0'))
                               .arg(socket->peerAddress().toString())
                               .arg(socket->peerPort())
                               .leftJustified(50, ' ');
    }
    *this << QString("%1 %2 %3 - %4").arg(time, socketColumn, idColumn, text) << "\n";
}
