/*
 * Keeps per-connection bookkeeping keyed by socket pointer: acceptance and heard order from one
 * shared counter, the set not yet seen closed, kept tails, offered heartbeat ids, per-kind line
 * budgets, repeat-log limits and paused readers. Times are milliseconds from the clock passed in.
 * forget removes every entry a socket has.
 */
#include "gateway_connections.h"

#include <QTcpSocket>

#include <sys/ioctl.h>

#include <iterator>
#include <utility>

gateway_connections::gateway_connections(Clock clock) : clock_(std::move(clock)) {}

void gateway_connections::set_clock(Clock clock)
{
    clock_ = std::move(clock);
}

void gateway_connections::accept(QTcpSocket* socket)
{
    // order_ is shared with mark_heard, so accepted and heard orders are comparable and strictly
    // rising; the first is 1, so a value() of 0 means none.
    accepted_.insert(socket, ++order_);
    open_.insert(socket);
}

void gateway_connections::prune_closed()
{
    for (auto it = open_.begin(); it != open_.end();)
        it = (*it)->state() == QAbstractSocket::UnconnectedState ? open_.erase(it) : std::next(it);
}

int gateway_connections::open_count() const
{
    // Closed connections stay objects while registered ids refer to them, which can be many:
    // only the connections not yet seen closed are looked at.
    int open = 0;
    for (QTcpSocket* s : open_)
        if (s->state() != QAbstractSocket::UnconnectedState)
            ++open;
    return open;
}

void gateway_connections::mark_heard(QTcpSocket* socket)
{
    heard_.insert(socket, ++order_);
}

const gateway_connections::Tail* gateway_connections::tail(QTcpSocket* socket) const
{
    const auto it = tails_.constFind(socket);
    return it == tails_.constEnd() ? nullptr : &*it;
}

gateway_connections::IdOffer gateway_connections::offer_id(QTcpSocket* socket, quint32 id, int limit)
{
    // operator[] creates an empty set for a socket never seen, which forget later removes.
    QSet<quint32>& offered = heartbeatIds_[socket];
    if (offered.contains(id))
        return IdOffer::Known;
    // With limit 3 and ids {1,2,3} kept, id 2 gives Known and id 4 gives Full; a limit of 0
    // refuses every new id.
    if (offered.size() >= limit)
        return IdOffer::Full;
    offered.insert(id);
    return IdOffer::Added;
}

bool gateway_connections::line_fits(QTcpSocket* socket, const QString& kind)
{
    const auto it = budgets_.find(qMakePair(socket, kind));
    // A pair with no entry has written nothing, so the line fits without creating one.
    if (it == budgets_.end())
        return true;
    const qint64 now = clock_();
    // Sliding one-second window: at now=2500, a stamp at 1400 goes (1100 ≥ 1000) and one at 1600
    // stays.
    while (!it->stamps.isEmpty() && now - it->stamps.first() >= 1000)
        it->stamps.removeFirst();
    return it->stamps.size() < kLinesPerSecond;
}

bool gateway_connections::take_line(QTcpSocket* socket, const QString& kind, int& leftOut)
{
    const bool fits = line_fits(socket, kind);
    // Looked up after line_fits so the stamps are already pruned; operator[] creates the entry on
    // first use.
    Budget& b = budgets_[qMakePair(socket, kind)];
    if (!fits) {
        ++b.leftOut;
        return false;
    }
    b.stamps.append(clock_());
    // leftOut is set only when the line is taken, and the held-back count restarts at zero.
    leftOut = std::exchange(b.leftOut, 0);
    return true;
}

void gateway_connections::leave_out_line(QTcpSocket* socket, const QString& kind)
{
    ++budgets_[qMakePair(socket, kind)].leftOut;
}

int gateway_connections::lines_left_out(QTcpSocket* socket, const QString& kind)
{
    return std::exchange(budgets_[qMakePair(socket, kind)].leftOut, 0);
}

bool gateway_connections::log_due(QTcpSocket* socket, const QString& kind, int& leftOut)
{
    Repeat& r = repeats_[qMakePair(socket, kind)];
    const qint64 now = clock_();
    // The first call for a pair always writes because written is false; a call 9999 ms after the
    // last is held back and counted.
    if (r.written && now - r.lastMs < kRepeatLogMs) {
        ++r.leftOut;
        return false;
    }
    leftOut = std::exchange(r.leftOut, 0);
    r.lastMs = now;
    r.written = true;
    return true;
}

bool gateway_connections::defer(QTcpSocket* socket)
{
    if (deferred_.contains(socket))
        return false;
    deferred_.insert(socket);
    return true;
}

bool gateway_connections::has_unread(QTcpSocket* socket) const
{
    // A paused reader counts as unread even when no bytes are buffered.
    if (deferred_.contains(socket) || socket->bytesAvailable() > 0)
        return true;
    // Bytes the system holds for the socket that Qt has not taken yet (its buffer is bounded).
    const qintptr fd = socket->socketDescriptor();
    // An unconnected socket has descriptor -1, so no system bytes are asked for.
    if (fd < 0)
        return false;
    int waiting = 0;
    // A failing ioctl counts as nothing waiting.
    return ::ioctl(int(fd), FIONREAD, &waiting) == 0 && waiting > 0;
}

void gateway_connections::forget(QTcpSocket* socket)
{
    tails_.remove(socket);
    heard_.remove(socket);
    accepted_.remove(socket);
    open_.remove(socket);
    heartbeatIds_.remove(socket);
    deferred_.remove(socket);
    // Entries under the null shared limiter are kept, since their key's socket never matches a
    // real one.
    for (auto it = repeats_.begin(); it != repeats_.end();)
        it = it.key().first == socket ? repeats_.erase(it) : std::next(it);
    for (auto it = budgets_.begin(); it != budgets_.end();)
        it = it.key().first == socket ? budgets_.erase(it) : std::next(it);
}
