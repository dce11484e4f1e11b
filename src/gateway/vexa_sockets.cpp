/*
 * Tracks which TCP connection reaches each gateway and modem id, picks for each modem the gateway
 * that relays it, and buffers downlink bytes per id. A gateway registers through append on its own
 * socket and becomes its own parent. A modem heard through a gateway arrives by append_child,
 * shares that socket and may switch parent on averaged signal strength. Reverse indexes and an
 * order list mirror the primary tables, set_socket, set_parent, store_records and erase_heartbeat
 * keep them in step, and index_mismatch rebuilds each index to check it. Ids leave through
 * remove_ids, by clear's age cutoff or when keep_bound evicts the least recently touched.
 */
#include "vexa_sockets.h"

#include <QHostAddress>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <type_traits>

namespace {

// Removes one id from the set under key and erases the key once its set is empty, so no index
// holds empty sets. A rebuilt index never has them either, which index_mismatch relies on.
template <typename Key>
void unindex(QHash<Key, QSet<quint32>>& index, Key key, quint32 id)
{
    const auto it = index.find(key);
    if (it == index.end())
        return;
    it->remove(id);
    if (it->isEmpty())
        index.erase(it);
}

// The first key whose entry differs between an index and the one rebuilt from its table.
template <typename Key>
QString first_difference(const char* name, const QHash<Key, QSet<quint32>>& index,
                         const QHash<Key, QSet<quint32>>& rebuilt)
{
    const auto keyText = [](Key key) {
        if constexpr (std::is_pointer_v<Key>)
            return QString("socket 0x%1").arg(quintptr(key), 0, 16);
        else
            return QString::number(key);
    };
    // The first loop finds keys whose sets differ, including keys the rebuilt index lacks, which
    // compare against an empty set. The second loop finds keys only the rebuilt index has. An
    // empty string means no difference.
    for (auto it = index.constBegin(); it != index.constEnd(); ++it)
        if (rebuilt.value(it.key()) != it.value())
            return QString("%1: %2 holds %3 ids in the index, %4 in the table")
                .arg(name, keyText(it.key()))
                .arg(it.value().size())
                .arg(rebuilt.value(it.key()).size());
    for (auto it = rebuilt.constBegin(); it != rebuilt.constEnd(); ++it)
        if (!index.contains(it.key()))
            return QString("%1: %2 missing from the index").arg(name, keyText(it.key()));
    return QString();
}

} // namespace

vexa_sockets::vexa_sockets() = default;

vexa_sockets::~vexa_sockets()
{
    // The flush timers are ours and call back into this object: they go with it.
    qDeleteAll(timer);
}

void vexa_sockets::set_logger(LogSink sink)
{
    log = std::move(sink);
}

void vexa_sockets::set_clock(Clock clock)
{
    clock_ = std::move(clock);
}

void vexa_sockets::set_flush_delay(int ms)
{
    flush_delay_ms_ = std::max(0, ms);
}

void vexa_sockets::set_max_ids(int n)
{
    max_ids_ = std::max(1, n);
}

void vexa_sockets::set_release_sink(ReleaseSink sink)
{
    release_ = std::move(sink);
}

QDateTime vexa_sockets::now() const
{
    return clock_ ? clock_() : QDateTime::currentDateTimeUtc();
}

void vexa_sockets::write_to_log(const QString& text, QTcpSocket* socket, quint32 id) const
{
    if (log)
        log(text, socket, id);
}

// Key for a heartbeat that comes without an id: the low 32 bits of the socket's address, so one
// socket always maps to the same key.
quint32 vexa_sockets::socket_key(QTcpSocket* socket)
{
    return static_cast<quint32>(reinterpret_cast<quintptr>(socket) & 0xFFFFFFFFu);
}

// Registers id as a gateway on socket. Returns true when the id is new or arrived on another
// socket; the socket is then bound to it with zero strikes. On every call the id becomes its own
// parent, goes to the back of the eviction order and takes its children along, and the bound is
// applied with the id spared.
bool vexa_sockets::append(quint32 id, QTcpSocket* socket)
{
    if (id < kFirstModemId)
        return false;
    // Renews the activity time only if a heartbeat is stored for the id or for its socket.
    update_date(id);
    bool changed = false;
    const auto known = sockets.constFind(id);
    if (known == sockets.constEnd()) {
        write_to_log(QString("Appending socket %1 ...").arg(id), socket, id);
        changed = true;
    } else if (known.value() != socket) {
        write_to_log(QString("Reappending socket %1 ... ").arg(id), socket, id);
        // Only a socket that belongs to this gateway is closed: an id heard so far as a modem
        // through another gateway shares that gateway's socket.
        QTcpSocket* old = known.value();
        if (ids.contains(old) && ids.value(old) == id) {
            // The note reads the peer's address and state before remove closes the connection.
            note_claim_close(old, socket, id);
            remove(old);
        }
        changed = true;
    }
    if (changed) {
        set_socket(id, socket);
        ids[socket] = id;
        fails[socket] = 0;
    }
    // Runs even when nothing changed, so an id first heard as a modem becomes a gateway here and
    // leaves its old parent's children.
    set_parent(id, id);
    touch(id);
    move_children(id, socket);
    keep_bound(id);
    return changed;
}

void vexa_sockets::move_children(quint32 id, QTcpSocket* socket)
{
    // The children follow their gateway to its new socket.
    const auto kids = children_by_parent.constFind(id);
    if (kids == children_by_parent.constEnd())
        return;
    QList<quint32> moving;
    for (quint32 k : *kids) {
        const auto s = sockets.constFind(k);
        if (s != sockets.constEnd() && s.value() != socket)
            moving.append(k);
    }
    if (moving.isEmpty())
        return;
    // Anyone can make a gateway move by sending its heartbeat on a new connection; a gateway
    // relaying thousands of modems would then write a line per modem each time. One that moved
    // lately gets one line for them all.
    const QDateTime at = now();
    const auto last = last_move.constFind(id);
    // True only when this gateway's previous move was less than kMoveLinesMs ago. A first move, or
    // one after a longer gap, logs a line per child.
    const bool movedLately = last != last_move.constEnd() && last->msecsTo(at) < kMoveLinesMs;
    for (quint32 k : moving) {
        set_socket(k, socket);
        if (!movedLately)
            write_to_log(QString("Updated socket for child %1 as parent %2").arg(k).arg(id), socket, id);
    }
    if (movedLately)
        write_to_log(QString("Updated socket for %1 children as parent %2 (moved again within 10 minutes)")
                         .arg(moving.size())
                         .arg(id),
                     socket, id);
    // Renewed on every move, so a gateway that keeps moving stays on the single summary line.
    note_move(id, at);
}

void vexa_sockets::note_claim_close(QTcpSocket* closed, QTcpSocket* claimer, quint32 id)
{
    // A connection the peer has already closed is not closed by the claim.
    if (!closed || closed->state() == QAbstractSocket::UnconnectedState)
        return;
    // One connection sending records or heartbeats with the ids of many gateways cuts them all
    // off: its lines are limited, the next one counting those left out.
    ClaimLines& lines = claim_lines[claimer];
    const QDateTime at = now();
    if (lines.last.isValid()) {
        const qint64 since = lines.last.msecsTo(at);
        // Within kRepeatLineMs of this claimer's last line only the count grows. The since >= 0
        // test keeps a clock that went back from silencing the claimer. The next line after the
        // window adds how many closes were left out.
        if (since >= 0 && since < kRepeatLineMs) {
            ++lines.leftOut;
            return;
        }
    }
    QString text = QString("Closed connection from %1:%2: its gateway %3 was registered on another connection")
                       .arg(closed->peerAddress().toString())
                       .arg(closed->peerPort())
                       .arg(id);
    if (lines.leftOut > 0)
        text += QString(" (%1 more closed since the last line)").arg(lines.leftOut);
    lines.last = at;
    lines.leftOut = 0;
    write_to_log(text, closed, id);
}

void vexa_sockets::note_move(quint32 gateway, const QDateTime& at)
{
    last_move.insert(gateway, at);
    // Pruned only when the table outgrows move_prune_at_, which is then set to twice the entries
    // left, at least 64. If 40 stay fresh, the next prune waits for 81 entries.
    if (last_move.size() <= move_prune_at_)
        return;
    for (auto it = last_move.begin(); it != last_move.end();)
        it = it->msecsTo(at) >= kMoveLinesMs ? last_move.erase(it) : std::next(it);
    move_prune_at_ = std::max(64, 2 * int(last_move.size()));
}

// Records that modem id was heard through the gateway on socket, with its signal strength and
// message. Returns true when its socket or parent changed. A known modem follows a socket change
// only when it comes through its current parent.
bool vexa_sockets::append_child(quint32 id, QTcpSocket* socket, float snr, message_point* mes)
{
    if (id < kFirstModemId)
        return false;
    // A gateway relayed by another gateway stays a gateway.
    if (parents.contains(id) && parents.value(id) == id)
        return false;
    // g is 0 when socket belongs to no registered gateway. A new modem heard that way gets parent
    // 0, which is_gateway never accepts, so the first registered gateway to hear it takes it over
    // below.
    const quint32 g = ids.value(socket, 0);
    bool result = false;
    const auto known = sockets.constFind(id);
    if (known == sockets.constEnd()) {
        set_socket(id, socket);
        set_parent(id, g);
        result = true;
    } else if (known.value() != socket && parents.value(id, 0) == g) {
        set_socket(id, socket);
        result = true;
    }
    const quint32 parent = parents.value(id, 0);

    // A copy is changed and written back through store_records, which keeps relayed_by in step.
    // records[parent] below adds an entry for the parent, 0 included, when it has none.
    QHash<quint32, ParentData> records = parents_data.value(id);
    if (records.isEmpty())
        records.insert(g, ParentData());
    ParentData& via = records[g];
    // Moving average weighting the new reading by 0.2: an average of 10 and a reading of 20 give
    // 0.8*10 + 0.2*20 = 12.
    via.aver_snr = static_cast<float>(0.8 * double(via.aver_snr) + 0.2 * double(snr));
    via.last_message_dt = now().toLocalTime();
    if (mes)
        via.last_message = *mes;
    // Counts packets heard through a gateway other than the parent; more than 10 force a switch
    // below.
    if (parent != g)
        ++records[parent].packets_via_non_parents;
    // Heard now: the sweep removes a child once it has not been heard for the TTL.
    dates[id] = now();

    const float viaSnr = records[g].aver_snr;
    const float parentSnr = records[parent].aver_snr;
    // A parent that is no registered gateway (removed, or none) offers no route: a registered
    // gateway that hears the modem takes it at once.
    const bool parentGone = parent != g && is_gateway(g) && !is_gateway(parent);
    // Switches when the parent is gone, when g's average beats the parent's by more than 3, or
    // after more than 10 packets via other gateways. For example, parent 5.0 and g 8.5 switch
    // since 8.5 > 8.0. Both counters then restart from zero.
    if (parentGone || viaSnr > 3.0f + parentSnr || records[parent].packets_via_non_parents > 10) {
        write_to_log(QString("Parent changed from %1(snr:%2) to %3(snr:%4)")
                         .arg(parent)
                         .arg(QString::number(double(parentSnr), 'g', 6))
                         .arg(g)
                         .arg(QString::number(double(viaSnr), 'g', 6)),
                     socket, id);
        records[parent].packets_via_non_parents = 0;
        records[g].packets_via_non_parents = 0;
        set_socket(id, socket);
        set_parent(id, g);
        result = true;
    }
    store_records(id, records);
    touch(id);
    keep_bound(id);
    return result;
}

// Reports whether mes repeats a message that another gateway relayed for this modem within
// kDuplicateWindowMs. The gateway on socket itself is skipped. TYPE, ID, FLAGS and PAYLOAD must
// match, plus CRC8_D for Protocol_D or CRYPTO_ITER and CRYPTO_MIC for Protocol_E.
bool vexa_sockets::check_for_dublicate(quint32 id, QTcpSocket* socket, message_point* mes)
{
    if (id < kFirstModemId || !mes)
        return false;
    const auto records = parents_data.constFind(id);
    if (records == parents_data.constEnd())
        return false;
    const quint32 g = ids.value(socket, 0);
    // Only a recent relay counts: a modem that repeats its message later is heard again.
    const QDateTime since = now().addMSecs(-kDuplicateWindowMs);
    for (auto it = records->constBegin(); it != records->constEnd(); ++it) {
        if (it.key() == g)
            continue;
        const ParentData& other = it.value();
        // Entries of removed gateways carry the epoch time set by remove_ids and so fall outside
        // the window.
        if (!other.last_message_dt.isValid() || other.last_message_dt < since)
            continue;
        const message_point& last = other.last_message;
        if (last.TYPE != mes->TYPE || last.ID != mes->ID || last.FLAGS != mes->FLAGS)
            continue;
        if (mes->TYPE == Protocol_D && last.CRC8_D != mes->CRC8_D)
            continue;
        if (mes->TYPE == Protocol_E && (last.CRYPTO_ITER != mes->CRYPTO_ITER || last.CRYPTO_MIC != mes->CRYPTO_MIC))
            continue;
        if (!std::equal(std::begin(last.PAYLOAD), std::end(last.PAYLOAD), std::begin(mes->PAYLOAD)))
            continue;
        write_to_log(QString("Dublicate detected: p1=%1 mes=%2 p2=%3 mes=%4")
                         .arg(g)
                         .arg(mes->getPayload())
                         .arg(it.key())
                         .arg(last.getPayload()),
                     socket, id);
        return true;
    }
    return false;
}

// Queues data for id's downlink. A modem whose socket differs from its parent gateway's is first
// moved to the gateway's socket, so the downlink follows a gateway that reconnected. Returns false
// for an unknown id or a null or closed socket.
bool vexa_sockets::write(quint32 id, const QByteArray& data)
{
    const quint32 p = parent_varnok_id(id);
    // p is the parent when one is set, the id itself for an id with a socket but no parent entry,
    // and 0 otherwise. A modem with parent 0 is not realigned.
    if (p != 0 && p != id) {
        if (!sockets.contains(id))
            return false;
        if (sockets.contains(p) && sockets.value(id) != sockets.value(p)) {
            write_to_log(QString("Need to update child's socket as parent %1 ?").arg(p), sockets.value(id), id);
            set_socket(id, sockets.value(p));
            write_to_log(QString("Updated child's socket as parent %1").arg(p), sockets.value(id), id);
        }
    }
    if (!sockets.contains(id))
        return false;
    // A gateway connection that has closed is no route: the frame is not written into it.
    QTcpSocket* target = sockets.value(id);
    if (!target || !target->isOpen())
        return false;
    // One single-shot timer per id, made on the first write and deleted by remove_entries or stop.
    // Each write restarts it, so a burst goes out together after flush_delay_ms_ of quiet.
    if (!timer.contains(id)) {
        auto* t = new QTimer;
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, t, [this, id] { flush(id); });
        timer.insert(id, t);
    }
    // A buffer already past kFlushThreshold is sent before the new bytes join it, so a steady
    // stream is written in pieces.
    if (buffer.value(id).size() > kFlushThreshold) {
        write_to_log(QString("Flush to socket %1 byte(s)").arg(buffer.value(id).size()), sockets.value(id), id);
        send(id);
    }
    buffer[id].append(data);
    timer.value(id)->start(flush_delay_ms_);
    update_date(id);
    return true;
}

void vexa_sockets::flush(quint32 id)
{
    write_to_log(QString("Flush to socket %1 byte(s)").arg(buffer.value(id).size()), sockets.value(id, nullptr), id);
    if (sockets.contains(id))
        send(id);
}

void vexa_sockets::send(quint32 id)
{
    QTcpSocket* s = sockets.value(id);
    // Bytes for a connection that closed meanwhile have no route: they are dropped.
    if (s && s->isOpen()) {
        s->write(buffer.value(id));
        s->flush();
    }
    buffer.remove(id);
}

// A socket with no strike entry, never bound by append, is just closed. A bound one is removed
// when immediate is set or its strikes exceed kMaxFails; otherwise it gains a strike and false
// means it stays. If kMaxFails were 3, four calls would raise the count to 4 and the fifth would
// remove it.
bool vexa_sockets::reject(QTcpSocket* socket, bool immediate)
{
    if (!socket)
        return false;
    if (!fails.contains(socket)) {
        socket->close();
        return true;
    }
    if (immediate || fails.value(socket) > quint32(kMaxFails)) {
        // remove(id) closes the id's registered socket only when ids maps it back to that id. If
        // socket still has a strike entry afterwards, it is closed and its own entries are cleared
        // next.
        remove(ids.value(socket, 0));
        if (fails.contains(socket))
            remove(socket);
        return true;
    }
    ++fails[socket];
    return false;
}

void vexa_sockets::clear_strikes(QTcpSocket* socket)
{
    // Only resets an existing entry, so a socket never bound by append is still closed at once by
    // reject.
    const auto it = fails.find(socket);
    if (it != fails.end())
        *it = 0;
}

int vexa_sockets::entry_count() const
{
    // Counts every entry in every table, each nested set once for its key and once per member.
    // This measures the registry's total size, not its number of ids.
    int n = fails.size() + ids.size() + dates.size() + sockets.size() + buffer.size() + timer.size() +
            last_hb.size() + hb_order.size() + parents.size() + last_move.size() + int(order.size()) +
            order_pos.size() + claim_lines.size();
    for (const auto& records : parents_data)
        n += 1 + records.size();
    for (const auto* index : {&ids_by_socket, &hb_by_socket})
        for (const auto& keys : *index)
            n += 1 + keys.size();
    for (const auto* index : {&children_by_parent, &relayed_by})
        for (const auto& keys : *index)
            n += 1 + keys.size();
    return n;
}

void vexa_sockets::remove(QTcpSocket* socket)
{
    socket->close();
    ids.remove(socket);
    fails.remove(socket);
}

void vexa_sockets::remove(quint32 id)
{
    remove_ids({id});
}

void vexa_sockets::remove_ids(const QList<quint32>& gone)
{
    QSet<quint32> gateways;
    for (quint32 id : gone) {
        // A modem shares its gateway's socket: only the socket registered to this id is closed.
        QTcpSocket* s = sockets.value(id, nullptr);
        if (s && ids.contains(s) && ids.value(s) == id)
            remove(s);
        // Gateways are collected before remove_entries erases their parent link.
        if (parents.value(id, 0) == id)
            gateways.insert(id);
        remove_entries(id);
    }
    if (gateways.isEmpty())
        return;
    // The children keep their removed gateway as parent (a downlink to them has no route until
    // it registers again and takes them to its new socket); they leave by their own activity
    // time. What the removed gateways heard of any modem starts again.
    const QDateTime epoch = QDateTime::fromSecsSinceEpoch(0);
    for (quint32 g : gateways) {
        // relayed_by still holds g: remove_entries dropped g's own records, not the entries that
        // modems keep for g.
        for (quint32 modem : relayed_by.value(g)) {
            const auto records = parents_data.find(modem);
            if (records == parents_data.end())
                continue;
            const auto r = records->find(g);
            if (r == records->end())
                continue;
            // The average restarts from zero, and the epoch time puts the last message outside
            // check_for_dublicate's window.
            r->aver_snr = 0.0f;
            r->packets_via_non_parents = 0;
            r->last_message_dt = epoch;
        }
    }
}

void vexa_sockets::remove_entries(quint32 id)
{
    drop_socket(id);
    dates.remove(id);
    buffer.remove(id);
    if (QTimer* t = timer.take(id))
        delete t;
    erase_heartbeat(id);
    drop_parent(id);
    drop_records(id);
}

// Binding a new id appends it to the back of order and stores its list iterator in order_pos, so
// touch and drop_socket reach it in constant time. Rebinding keeps its place and only moves its
// ids_by_socket entry.
void vexa_sockets::set_socket(quint32 id, QTcpSocket* socket)
{
    const auto it = sockets.find(id);
    if (it != sockets.end()) {
        if (it.value() == socket)
            return;
        unindex(ids_by_socket, it.value(), id);
        it.value() = socket;
    } else {
        sockets.insert(id, socket);
        order.push_back(id);
        order_pos.insert(id, std::prev(order.end()));
    }
    ids_by_socket[socket].insert(id);
}

void vexa_sockets::drop_socket(quint32 id)
{
    const auto it = sockets.find(id);
    if (it == sockets.end())
        return;
    unindex(ids_by_socket, it.value(), id);
    sockets.erase(it);
    const auto at = order_pos.find(id);
    if (at != order_pos.end()) {
        order.erase(at.value());
        order_pos.erase(at);
    }
}

void vexa_sockets::touch(quint32 id)
{
    const auto at = order_pos.constFind(id);
    if (at != order_pos.constEnd())
        order.splice(order.end(), order, at.value());
}

bool vexa_sockets::may_give_way(quint32 id) const
{
    // An id is spared from eviction only when a heartbeat stored under its own id came on the
    // socket it is registered on and that socket is still connected.
    const auto hb = last_hb.constFind(id);
    if (hb == last_hb.constEnd() || hb->id != id || !hb->socket)
        return true;
    const auto s = sockets.constFind(id);
    if (s == sockets.constEnd() || s.value() != hb->socket)
        return true;
    return hb->socket->state() != QAbstractSocket::ConnectedState;
}

void vexa_sockets::keep_bound(quint32 keep)
{
    if (sockets.size() <= max_ids_)
        return;
    // Ids that may not give way go to the back as they are met, so each is passed over once
    // while the others come round, not once per new id; a call goes round at most once (only a
    // registry held entirely by open connections' heartbeat ids would make it go that far).
    const size_t kPassLimit = order.size();
    size_t passed = 0;
    qint64 gone = 0;
    QSet<QTcpSocket*> left;
    // Example with max_ids_ 3 and order B A C D, where B is spared and D is kept: B goes to the
    // back, giving A C D B, then A is removed and three ids remain.
    while (sockets.size() > max_ids_ && !order.empty() && passed < kPassLimit) {
        const quint32 id = order.front();
        if (id == keep || !may_give_way(id)) {
            order.splice(order.end(), order, order.begin());
            ++passed;
            continue;
        }
        // Sockets of evicted ids are gathered so that any no longer referenced afterwards are
        // passed to release_.
        if (QTcpSocket* s = sockets.value(id, nullptr))
            left.insert(s);
        remove_ids({id});
        ++gone;
    }
    if (gone == 0)
        return;
    given_up_ += gone;
    const QDateTime at = now();
    const qint64 since = given_up_line_.isValid() ? given_up_line_.msecsTo(at) : -1;
    // At most one line per kRepeatLineMs. Ids given up in between add to given_up_, and clear
    // writes what is left.
    if (!given_up_line_.isValid() || since < 0 || since >= kRepeatLineMs)
        write_given_up(at);
    if (release_)
        for (QTcpSocket* s : left)
            if (!refers_to(s))
                release_(s);
}

void vexa_sockets::set_parent(quint32 id, quint32 parent)
{
    const auto it = parents.find(id);
    if (it != parents.end()) {
        if (it.value() == parent)
            return;
        if (it.value() != id)
            unindex(children_by_parent, it.value(), id);
        it.value() = parent;
    } else {
        parents.insert(id, parent);
    }
    if (parent != id)
        children_by_parent[parent].insert(id);
}

void vexa_sockets::drop_parent(quint32 id)
{
    const auto it = parents.find(id);
    if (it == parents.end())
        return;
    if (it.value() != id)
        unindex(children_by_parent, it.value(), id);
    parents.erase(it);
}

void vexa_sockets::store_records(quint32 id, const QHash<quint32, ParentData>& records)
{
    // Only adds to relayed_by. append_child never takes a gateway out of a modem's records, so
    // nothing needs unindexing here.
    for (auto it = records.constBegin(); it != records.constEnd(); ++it)
        relayed_by[it.key()].insert(id);
    parents_data.insert(id, records);
}

void vexa_sockets::drop_records(quint32 id)
{
    const auto it = parents_data.find(id);
    if (it == parents_data.end())
        return;
    for (auto r = it->constBegin(); r != it->constEnd(); ++r)
        unindex(relayed_by, r.key(), id);
    parents_data.erase(it);
}

void vexa_sockets::write_given_up(const QDateTime& at)
{
    write_to_log(QString("Gateway registry at its bound of %1 ids: %2 id(s) registered longest ago given up, %3 held")
                     .arg(max_ids_)
                     .arg(given_up_)
                     .arg(sockets.size()),
                 nullptr, 0);
    // Resets the count and the time, so the next line reports only ids given up after this one.
    given_up_ = 0;
    given_up_line_ = at;
}

QList<quint32> vexa_sockets::clear(const QDateTime& date)
{
    // Ids given up since the last line are counted now, so that a flood's last ones are too.
    if (given_up_ > 0)
        write_given_up(now());
    QList<quint32> removed;
    // Ids are collected first because remove_ids erases from dates. Ids with no date never expire
    // here, and update_date gives one only to ids with a stored heartbeat.
    for (auto it = dates.constBegin(); it != dates.constEnd(); ++it)
        if (it.value() < date)
            removed.append(it.key());
    remove_ids(removed);
    const QDateTime at = now();
    for (auto it = last_move.begin(); it != last_move.end();)
        it = it->msecsTo(at) >= kMoveLinesMs ? last_move.erase(it) : std::next(it);
    return removed;
}

bool vexa_sockets::contains(QTcpSocket* socket) const
{
    return ids.contains(socket);
}

bool vexa_sockets::contains(quint32 id) const
{
    return sockets.contains(id);
}

quint32 vexa_sockets::id(QTcpSocket* socket) const
{
    return ids.value(socket, 0);
}

QTcpSocket* vexa_sockets::socket(quint32 id) const
{
    return sockets.value(id, nullptr);
}

bool vexa_sockets::save_last_hearbeat(quint32 id, QTcpSocket* socket, const QString& hb_str)
{
    // Stored under id, or under socket_key when id is 0. hb_counter_ numbers each save so the
    // newest heartbeat of a socket can be found. Always returns true.
    const quint32 key = id != 0 ? id : socket_key(socket);
    const auto old = last_hb.constFind(key);
    if (old != last_hb.constEnd() && old->socket != socket)
        unindex(hb_by_socket, old->socket, key);
    last_hb.insert(key, LastHB{id, socket, hb_str, now()});
    hb_by_socket[socket].insert(key);
    hb_order.insert(key, ++hb_counter_);
    return true;
}

vexa_sockets::LastHB vexa_sockets::last_hertbeat(quint32 id) const
{
    const auto own = last_hb.constFind(id);
    if (own != last_hb.constEnd())
        return own.value();
    const auto s = sockets.constFind(id);
    // Falls back to a heartbeat that came without an id on the socket the id is registered on.
    if (s != sockets.constEnd())
        return last_hb.value(socket_key(s.value()));
    return LastHB();
}

vexa_sockets::LastHB vexa_sockets::last_hertbeat(QTcpSocket* socket) const
{
    // The newest heartbeat of the socket, whatever the hash order.
    const auto keys = hb_by_socket.constFind(socket);
    if (keys == hb_by_socket.constEnd())
        return LastHB();
    quint32 best = 0;
    quint64 bestOrder = 0;
    for (quint32 key : *keys) {
        const quint64 order = hb_order.value(key);
        if (order >= bestOrder) {
            best = key;
            bestOrder = order;
        }
    }
    return last_hb.value(best);
}

void vexa_sockets::remove_hertbeat(quint32 id)
{
    // An entry under the id itself is erased alone. Otherwise a full scan erases every entry whose
    // id field matches.
    if (last_hb.contains(id)) {
        erase_heartbeat(id);
        return;
    }
    erase_heartbeats_if([id](const LastHB& hb) { return hb.id == id; });
}

void vexa_sockets::update_date(quint32 id)
{
    if (!last_hertbeat(id).hb_str.isEmpty())
        dates[id] = now();
}

bool vexa_sockets::is_gateway(quint32 id) const
{
    // 0 is never a gateway, which lets append_child hand a modem with parent 0 to the first
    // gateway that hears it.
    return id != 0 && sockets.contains(id) && parents.value(id, 0) == id;
}

quint32 vexa_sockets::parent_varnok_id(quint32 id) const
{
    const auto p = parents.constFind(id);
    if (p != parents.constEnd())
        return p.value();
    return sockets.contains(id) ? id : 0;
}

QList<quint32> vexa_sockets::gw_list() const
{
    QList<quint32> out;
    for (auto it = sockets.constBegin(); it != sockets.constEnd(); ++it) {
        const quint32 p = parent_varnok_id(it.key());
        if (p != 0 && p == it.key())
            out.append(it.key());
    }
    return out;
}

QList<quint32> vexa_sockets::child_list() const
{
    // Ids whose parent is 0 appear in neither this list nor gw_list.
    QList<quint32> out;
    for (auto it = sockets.constBegin(); it != sockets.constEnd(); ++it) {
        const quint32 p = parent_varnok_id(it.key());
        if (p != 0 && p != it.key())
            out.append(it.key());
    }
    return out;
}

vexa_sockets::ParentData vexa_sockets::parent_data(quint32 modem, quint32 gateway) const
{
    return parents_data.value(modem).value(gateway);
}

bool vexa_sockets::refers_to(QTcpSocket* socket) const
{
    return ids.contains(socket) || fails.contains(socket) || ids_by_socket.contains(socket);
}

QSet<QTcpSocket*> vexa_sockets::referenced_sockets() const
{
    QSet<QTcpSocket*> out;
    for (auto it = ids.constBegin(); it != ids.constEnd(); ++it)
        out.insert(it.key());
    for (auto it = ids_by_socket.constBegin(); it != ids_by_socket.constEnd(); ++it)
        out.insert(it.key());
    return out;
}

void vexa_sockets::forget_socket(QTcpSocket* socket)
{
    for (quint32 key : hb_by_socket.value(socket))
        erase_heartbeat(key);
    claim_lines.remove(socket);
}

QString vexa_sockets::index_mismatch() const
{
    // Each index is rebuilt from its primary table and compared in a fixed order. The first
    // mismatch is described, and an empty string means all agree.
    QHash<QTcpSocket*, QSet<quint32>> bySocket;
    for (auto it = sockets.constBegin(); it != sockets.constEnd(); ++it)
        bySocket[it.value()].insert(it.key());
    if (bySocket != ids_by_socket)
        return first_difference("ids by socket", ids_by_socket, bySocket);
    QHash<quint32, QSet<quint32>> children;
    for (auto it = parents.constBegin(); it != parents.constEnd(); ++it)
        if (it.value() != it.key())
            children[it.value()].insert(it.key());
    if (children != children_by_parent)
        return first_difference("children by parent", children_by_parent, children);
    QHash<QTcpSocket*, QSet<quint32>> heartbeats;
    for (auto it = last_hb.constBegin(); it != last_hb.constEnd(); ++it)
        heartbeats[it->socket].insert(it.key());
    if (heartbeats != hb_by_socket)
        return first_difference("heartbeats by socket", hb_by_socket, heartbeats);
    if (hb_order.size() != last_hb.size())
        return QString("heartbeat order: %1 entries for %2 heartbeats").arg(hb_order.size()).arg(last_hb.size());
    for (auto it = last_hb.constBegin(); it != last_hb.constEnd(); ++it)
        if (!hb_order.contains(it.key()))
            return QString("heartbeat order: no entry for %1").arg(it.key());
    QHash<quint32, QSet<quint32>> relayed;
    for (auto it = parents_data.constBegin(); it != parents_data.constEnd(); ++it)
        for (auto r = it->constBegin(); r != it->constEnd(); ++r)
            relayed[r.key()].insert(it.key());
    if (relayed != relayed_by)
        return first_difference("relayed by", relayed_by, relayed);
    // order and order_pos must hold one entry per registered id, and each stored iterator must
    // point at its own id.
    if (int(order.size()) != sockets.size() || order_pos.size() != sockets.size())
        return QString("order of registrations: %1 entries, %2 places, %3 ids")
            .arg(order.size())
            .arg(order_pos.size())
            .arg(sockets.size());
    for (auto it = order.begin(); it != order.end(); ++it) {
        const auto at = order_pos.constFind(*it);
        if (!sockets.contains(*it) || at == order_pos.constEnd() || at.value() != it)
            return QString("order of registrations: %1 out of place").arg(*it);
    }
    return QString();
}

void vexa_sockets::stop()
{
    // No timeout can call flush after this. Buffered bytes stay, and a later write makes a new
    // timer.
    qDeleteAll(timer);
    timer.clear();
}

void vexa_sockets::erase_heartbeats_if(const std::function<bool(const LastHB&)>& match)
{
    QList<quint32> keys;
    for (auto it = last_hb.constBegin(); it != last_hb.constEnd(); ++it)
        if (match(it.value()))
            keys.append(it.key());
    for (quint32 key : keys)
        erase_heartbeat(key);
}

void vexa_sockets::erase_heartbeat(quint32 key)
{
    const auto it = last_hb.find(key);
    if (it == last_hb.end())
        return;
    unindex(hb_by_socket, it->socket, key);
    last_hb.erase(it);
    hb_order.remove(key);
}

void vexa_sockets::refresh_dates(QTcpSocket* socket)
{
    const QDateTime at = now();
    // Only ids that already have a time are renewed. None is given a first one, so clear still
    // never expires those.
    for (quint32 id : ids_by_socket.value(socket))
        if (dates.contains(id))
            dates[id] = at;
}
