// Broker link against a scripted AMQP peer: which records a sequence of acks, nacks, channel
// closes and republish timer expiries drops, which wait, and that a record the broker confirmed
// is never published again.
#include "FakeBroker.h"
#include "ManualQueueClock.h"
#include "messque.h"
#include "rabbit_man.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using B = FakeBroker;
const int kWaitMs = 20000;
const quint16 kChannel = 1; // the link's publishing channel

} // namespace

class tst_link_confirms : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    // What the peer saw on the publishing channel, read from its frame list in order.
    struct Peer {
        FakeBroker broker;
        int parsed = 0;            // frames of broker.frames already read
        qint64 tag = 0;            // last delivery tag handed out on the current channel opening
        bool bodyNext = false;
        QHash<qint64, QByteArray> bodies; // tag -> body, current channel opening
        QSet<qint64> settled;             // tags acked or nacked
        QList<QByteArray> published;      // every publish, in order
        QSet<QByteArray> confirmed;       // bodies the peer has acked
        QString failure;
        int selects = 0;
        int openings = 0;

        void read()
        {
            for (; parsed < broker.frames.size(); ++parsed) {
                const FakeBroker::Frame& f = broker.frames.at(parsed);
                if (f.channel != kChannel)
                    continue;
                if (f.type == 1 && f.classId() == 85 && f.methodId() == 10) {
                    ++selects;
                    tag = 0;
                    bodies.clear();
                    settled.clear();
                } else if (f.type == 1 && f.classId() == 60 && f.methodId() == 40) {
                    ++tag;
                    bodyNext = true;
                } else if (f.type == 3 && bodyNext) {
                    bodyNext = false;
                    if (confirmed.contains(f.payload) && failure.isEmpty())
                        failure = QStringLiteral("confirmed record %1 published again").arg(QString::fromUtf8(f.payload));
                    bodies.insert(tag, f.payload);
                    published << f.payload;
                }
            }
        }

        void ack(qint64 upTo, bool multiple)
        {
            for (qint64 t = multiple ? 1 : upTo; t <= upTo; ++t) {
                if (settled.contains(t) || !bodies.contains(t))
                    continue;
                settled.insert(t);
                confirmed.insert(bodies.value(t));
            }
            broker.sendMethod(kChannel, 60, 80, B::u64(quint64(upTo)) + B::u8(multiple ? 1 : 0));
        }

        void nack(qint64 t)
        {
            settled.insert(t);
            broker.sendMethod(kChannel, 60, 120, B::u64(quint64(t)) + B::u8(2)); // requeue, single
        }

        // Answers the channel.open of the publishing channel and waits for its confirm.select.
        bool openChannel()
        {
            const int open = broker.waitForMethod(20, 10, kWaitMs);
            if (open < 0)
                return false;
            broker.sendMethod(broker.frames.at(open).channel, 20, 11, B::longStr(""));
            ++openings;
            return broker.waitForMethod(85, 10, kWaitMs) >= 0;
        }
    };

    // A link with a 60 s publish timer (it expires only when a test says so), connected to the
    // peer with its publishing channel open; null when the peer never saw it connect.
    std::unique_ptr<rabbit_man> connectedLink(Peer& peer, const char* backup, const QString& log,
                                              ManualQueueClock* clock = nullptr)
    {
        const QString url = QStringLiteral("amqp://guest:guest@127.0.0.1:%1/%2F").arg(peer.broker.port());
        auto link = std::make_unique<rabbit_man>(QStringLiteral("7"), url, QStringLiteral("ex"), QStringLiteral("/"),
                                                 QStringLiteral("rk"), dir.filePath(QLatin1String(backup)), log, true,
                                                 false, false, false);
        link->set_publish_interval(60000);
        if (clock)
            link->outgoing_queue().setClock(clock);
        if (!peer.broker.handshake() || !peer.openChannel()
            || !QTest::qWaitFor([&] { return link->isConnected(); }, kWaitMs))
            return nullptr;
        return link;
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    // Tokens: q<x> queue record x; P=<xyz> the next publishes are x, y, z; a<n> / A<n> ack tag n
    // single / multiple; n<n> nack tag n; x the peer closes the publishing channel (the link
    // reopens it); +<ms> the queue's clock moves; t the publish timer expires (the link's timer
    // is 60 s and the clock moves only when told, so it never fires on its own); L=<n> records in
    // the queue; F=<n> records in flight. Every script ends with a sentinel record that must be
    // the next publish, so nothing unexpected went out.
    void sequences_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("single acks drop each record")
            << "qa qb qc P=abc a1 L=2 a3 L=1 a2 L=0";
        QTest::newRow("a multiple ack drops everything up to its tag")
            << "qa qb qc P=abc A2 L=1 F=1 a3 L=0";
        QTest::newRow("acks out of session order")
            << "qa qb P=ab +60000 t +60000 t P=ab a4 a1 L=0 a2 a3 +60000 t L=0";
        QTest::newRow("a record confirmed under an older session is not republished")
            << "qa qb P=ab +60000 t +60000 t P=ab a1 L=1 +60000 t +60000 t P=b a4 L=0 a5 a2 L=0";
        QTest::newRow("the timer republishes only what waited a whole interval")
            << "qa P=a +60000 t qb P=b +60000 t P=a a3 a1 L=1 a2 L=0";
        QTest::newRow("a nack in the middle puts only that record back")
            << "qa qb qc P=abc n2 L=3 a1 a3 L=1 F=0 t P=b a4 L=0";
        QTest::newRow("a channel close returns what was in flight")
            << "qa qb qc P=abc a1 L=2 x P=bc L=2 A2 L=0";
    }

    void sequences()
    {
        QFETCH(QString, script);
        Peer peer;
        ManualQueueClock clock;
        const auto link = connectedLink(peer, "b.db3", dir.filePath(QStringLiteral("link.log")), &clock);
        QVERIFY(link);

        int expectedPublished = 0;
        const auto expectPublishes = [&](const QString& names) -> bool {
            expectedPublished += names.size();
            if (!QTest::qWaitFor([&] { peer.read(); return peer.published.size() >= expectedPublished; }, kWaitMs))
                return false;
            QByteArray got;
            for (int i = expectedPublished - names.size(); i < expectedPublished; ++i)
                got += peer.published.at(i);
            return got == names.toUtf8();
        };

        for (const QString& token : script.split(QLatin1Char(' '))) {
            const QChar op = token.at(0);
            const QString arg = token.mid(1);
            const QString want = token.section(QLatin1Char('='), 1);
            if (op == QLatin1Char('q')) {
                link->queue_string(arg.toUtf8());
            } else if (op == QLatin1Char('P')) {
                QVERIFY2(expectPublishes(want), qPrintable(token + " got " + peer.published.join(' ')));
            } else if (op == QLatin1Char('a') || op == QLatin1Char('A')) {
                peer.read();
                peer.ack(arg.toLongLong(), op == QLatin1Char('A'));
            } else if (op == QLatin1Char('n')) {
                peer.read();
                peer.nack(arg.toLongLong());
            } else if (op == QLatin1Char('x')) {
                peer.broker.sendMethod(kChannel, 20, 40, B::u16(406) + B::shortStr("PRECONDITION_FAILED") + B::u16(60) + B::u16(40));
                QVERIFY(peer.broker.waitForMethod(20, 41, kWaitMs) >= 0);
                QVERIFY(peer.openChannel());
            } else if (op == QLatin1Char('+')) {
                clock.advance(arg.toLongLong());
            } else if (op == QLatin1Char('t')) {
                QVERIFY(QMetaObject::invokeMethod(link.get(), "republish_message"));
            } else if (op == QLatin1Char('L')) {
                QTRY_COMPARE_WITH_TIMEOUT(link->outgoing_queue().size(), want.toInt(), kWaitMs);
            } else if (op == QLatin1Char('F')) {
                QTRY_COMPARE_WITH_TIMEOUT(link->in_flight(), want.toInt(), kWaitMs);
            } else {
                QFAIL(qPrintable("bad token " + token));
            }
            QVERIFY2(peer.failure.isEmpty(), qPrintable(token + ": " + peer.failure));
        }
        link->queue_string("Z");
        QVERIFY2(expectPublishes(QStringLiteral("Z")), qPrintable("unexpected publishes: " + peer.published.join(' ')));
        QVERIFY2(peer.failure.isEmpty(), qPrintable(peer.failure));
        // Confirm mode is selected once per opening of the channel, not per publish.
        QCOMPARE(peer.selects, peer.openings);
    }

    // The link keeps at most its cap in flight; each confirm lets the next waiting record go.
    void inFlightCap()
    {
        Peer peer;
        const auto link = connectedLink(peer, "c.db3", dir.filePath(QStringLiteral("link.log")));
        QVERIFY(link);
        link->outgoing_queue().logoff(true);

        const int cap = rabbit_man::kMaxInFlight;
        const int total = cap + 250;
        for (int i = 0; i < total; ++i)
            link->queue_string(QByteArray::number(i));
        QCOMPARE(link->in_flight(), cap);
        QVERIFY(QTest::qWaitFor([&] { peer.read(); return peer.published.size() >= cap; }, kWaitMs));

        peer.ack(100, true);
        QVERIFY(QTest::qWaitFor([&] { peer.read(); return peer.published.size() >= cap + 100; }, kWaitMs));
        QCOMPARE(link->in_flight(), cap);
        QCOMPARE(link->outgoing_queue().size(), total - 100);
        QCOMPARE(peer.published.at(cap), QByteArray::number(cap));
    }

    // A broker that closes the publishing channel at every publish (here: the exchange does not
    // exist) gets a reopen after 1 s, then 2 s, then 4 s, not one per millisecond; the record
    // waits all along, and a confirm brings the wait back to 1 s.
    void channelClosedAtEveryPublish()
    {
        Peer peer;
        const QString log = dir.filePath(QStringLiteral("closing.log"));
        auto link = connectedLink(peer, "d.db3", log);
        QVERIFY(link);
        link->queue_string("a");

        const auto closeAfterPublish = [&](int publishes) -> bool {
            if (!QTest::qWaitFor([&] { peer.read(); return peer.published.size() >= publishes; }, kWaitMs))
                return false;
            peer.broker.sendMethod(kChannel, 20, 40,
                                   B::u16(404) + B::shortStr("NOT_FOUND - no exchange 'ex' in vhost '/'\n")
                                       + B::u16(60) + B::u16(40));
            return peer.broker.waitForMethod(20, 41, kWaitMs) >= 0;
        };
        for (const int waitMs : {1000, 2000, 4000}) {
            QVERIFY(closeAfterPublish(peer.openings));
            QElapsedTimer closed;
            closed.start();
            QVERIFY(peer.openChannel());
            // Qt's default timers may fire up to 5% early.
            QVERIFY2(closed.elapsed() >= waitMs * 95 / 100,
                     qPrintable(QStringLiteral("reopened %1 ms after the close").arg(closed.elapsed())));
            QCOMPARE(link->outgoing_queue().size(), 1);
        }
        // Every opening published the record once, and only then.
        QVERIFY(QTest::qWaitFor([&] { peer.read(); return peer.published.size() >= 4; }, kWaitMs));
        peer.ack(1, false);
        QTRY_COMPARE_WITH_TIMEOUT(link->outgoing_queue().size(), 0, kWaitMs);
        QCOMPARE(peer.published, QList<QByteArray>({"a", "a", "a", "a"}));

        link->queue_string("b");
        QVERIFY(closeAfterPublish(5));
        QVERIFY(peer.openChannel());
        QVERIFY(QTest::qWaitFor([&] { peer.read(); return peer.published.size() >= 6; }, kWaitMs));
        QCOMPARE(peer.published.last(), QByteArray("b"));

        link.reset();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList waits;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.contains("Exchange channel closed by the broker"))
                continue;
            // The broker's reason, on the line itself: its newline does not start another line.
            QVERIFY2(line.contains("(404 NOT_FOUND - no exchange 'ex' in vhost '/' )"), line.constData());
            waits << QString::fromLatin1(line.mid(line.lastIndexOf(" in ") + 4));
        }
        QCOMPARE(waits, QStringList({"1000 ms", "2000 ms", "4000 ms", "1000 ms"}));
    }
};

QTEST_GUILESS_MAIN(tst_link_confirms)
#include "tst_link_confirms.moc"
