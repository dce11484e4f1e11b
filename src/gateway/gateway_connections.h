#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>

class QTcpSocket;

// What the gateway link keeps per connection beside the registries: the bytes kept between
// reads, which connections were heard and in what order, the heartbeat ids each offered, the
// per-second budgets and the every-10-s limits of its log lines, and the connections whose
// reading waits for the station. It opens, reads and closes nothing. Every time it measures is
// on the station's monotonic clock given to it. Single-threaded, on the receiver's thread.
class gateway_connections {
public:
    using Clock = std::function<qint64()>;

    // Bytes of a connection not yet taken: the start of a record or heartbeat cut by the end of
    // a read, or, after a failed join, the bytes kept until they show where records begin.
    struct Tail {
        QByteArray bytes;
        qint64 since = 0;          // when its first bytes were read (a lone "heartbeat"'s second)
        QList<int> readStarts;     // offsets in bytes where a read began
        bool undecided = false;    // a failed join's bytes, their alignment not yet chosen
    };

    enum class IdOffer { Known, Added, Full };

    static constexpr qint64 kRepeatLogMs = 10000;   // one line per cause and connection in this time
    static constexpr int kLinesPerSecond = 20;      // per connection and kind, in any second

    explicit gateway_connections(Clock clock);
    void set_clock(Clock clock);

    // Accepted connections, until seen closed, with the order of acceptance.
    void accept(QTcpSocket* socket);
    void prune_closed();
    bool is_open(QTcpSocket* socket) const { return open_.contains(socket); }
    QList<QTcpSocket*> open_connections() const { return open_.values(); }
    int open_count() const;
    quint64 accepted_order(QTcpSocket* socket) const { return accepted_.value(socket); }

    // A heartbeat or a valid record: the connection is heard, latest last.
    void mark_heard(QTcpSocket* socket);
    bool heard(QTcpSocket* socket) const { return heard_.contains(socket); }
    quint64 heard_order(QTcpSocket* socket) const { return heard_.value(socket); }

    Tail take_tail(QTcpSocket* socket) { return tails_.take(socket); }
    void keep_tail(QTcpSocket* socket, const Tail& tail) { tails_.insert(socket, tail); }
    const Tail* tail(QTcpSocket* socket) const;
    void drop_tail(QTcpSocket* socket) { tails_.remove(socket); }

    // A heartbeat id offered on a connection: known already, added, or refused at the limit.
    IdOffer offer_id(QTcpSocket* socket, quint32 id, int limit);

    // The per-second budget of a connection's lines of one kind: whether one more fits now, and
    // taking a place in it (leftOut: lines of the kind left out since the last one).
    bool line_fits(QTcpSocket* socket, const QString& kind);
    bool take_line(QTcpSocket* socket, const QString& kind, int& leftOut);
    void leave_out_line(QTcpSocket* socket, const QString& kind);
    // Lines of the kind left out since the last one written; the count starts again.
    int lines_left_out(QTcpSocket* socket, const QString& kind);
    // Whether a line of this kind may be written now (one per kRepeatLogMs); when it may,
    // leftOut is the number held back since the last one. A null socket is a shared limiter.
    bool log_due(QTcpSocket* socket, const QString& kind, int& leftOut);

    // Connections (gateway or RS) whose reading waits for the station to catch up.
    bool defer(QTcpSocket* socket);   // false when it already waits
    void undefer(QTcpSocket* socket) { deferred_.remove(socket); }
    bool deferred(QTcpSocket* socket) const { return deferred_.contains(socket); }
    // Whether bytes the peer sent wait unread in the station: in the socket's buffer, in the
    // system's, or behind a reading pause. While they do, no decision about the connection is
    // taken on the station's clock.
    bool has_unread(QTcpSocket* socket) const;

    // Everything kept for a connection that is gone.
    void forget(QTcpSocket* socket);

private:
    struct Budget {
        QList<qint64> stamps;   // of the lines written in the last second
        int leftOut = 0;
    };
    struct Repeat {
        qint64 lastMs = 0;
        bool written = false;
        int leftOut = 0;
    };

    Clock clock_;
    quint64 order_ = 0;
    QHash<QTcpSocket*, Tail> tails_;
    QHash<QTcpSocket*, quint64> heard_;
    QHash<QTcpSocket*, quint64> accepted_;
    QSet<QTcpSocket*> open_;
    QHash<QTcpSocket*, QSet<quint32>> heartbeatIds_;
    QHash<QPair<QTcpSocket*, QString>, Budget> budgets_;
    QHash<QPair<QTcpSocket*, QString>, Repeat> repeats_;
    QSet<QTcpSocket*> deferred_;
};
