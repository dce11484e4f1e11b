// Outgoing queue: session, save, restore and clear rules, start-up checks of the backup file,
// the shared id counter, the disk guard and the shutdown save. Backup fixtures are made and
// checked with the sqlite3 command-line tool, independently of the queue's own SQL.
#include "BackupFixture.h"
#include "BackupSalvage.h"
#include "BinaryConverter.h"
#include "ManualQueueClock.h"
#include "RecordingHostCommandRunner.h"
#include "errlog.h"
#include "messque.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The save age in milliseconds, for ManualQueueClock::advance; the cast to qint64 comes before the
// multiply so the product is never computed in int. Advancing by it makes a record enqueued at the
// current monotonic time old enough for saveMain.
const qint64 kAge = qint64(messque::kSaveAgeSec) * 1000;
// A record text with both kinds of quote, stored and read back unchanged.
const char* const kQuoted = "{\"seq\":1,\"text\":\"it's \\\"quoted\\\"\"}";

// Runs SQL through the sqlite3 tool; returns its output (rows '|'-separated, one per line).
QString sqlite(const QString& file, const QString& sql)
{
    // Fixtures and checks go through the command-line tool, not through QtSql, so a wrong
    // statement in the queue's own SQL cannot hide itself in both the write and the check.
    return BackupFixture::sqlite(file, sql);
}

// Returns one string per result row. Empty output becomes an empty list rather than a list holding
// one empty string, so a SELECT with no rows compares equal to QStringList().
QStringList rows(const QString& file, const QString& select)
{
    // The statement is ended with ";\n" so the tool runs it even when the caller leaves out the
    // semicolon.
    const QString out = sqlite(file, select + QStringLiteral(";\n"));
    return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
}

// 600 rows, so a few overwritten pages or a truncation take out some rows and leave most readable.
const int kDamagedRows = 600;

// kDamagedRows waiting records, spread over some 25 pages of table and index.
QStringList largeBackupTexts()
{
    // Each text is a JSON object such as {"seq":7,"pad":"000…"} with a 60-character pad. The seq
    // makes every text unique, which the set comparisons of the damage tests rely on. Being an
    // object, each text also passes BackupSalvage::isRecordText.
    QStringList texts;
    for (int i = 1; i <= kDamagedRows; ++i)
        texts << QStringLiteral("{\"seq\":%1,\"pad\":\"%2\"}").arg(i).arg(QString(60, QLatin1Char('0')));
    return texts;
}

} // namespace

// One temporary directory, one recording runner and one manual clock serve every test function.
// init() resets the wall clock, but the directory and the monotonic time carry over from test to
// test, so tests remove their own files before they start.
class tst_messque : public QObject
{
    Q_OBJECT

private:
    // Removed with the fixture. initTestCase makes it the working directory, so relative files
    // such as bsevent.log land inside it too.
    QTemporaryDir dir;
    // Records host commands instead of running them. initTestCase installs it as the default
    // runner, and diskGuard reads the command lines it collected.
    std::shared_ptr<RecordingHostCommandRunner> runner = std::make_shared<RecordingHostCommandRunner>();
    // Drives both wall time and monotonic milliseconds. Every queue from makeQueue and the errlog
    // alarm stamps read it, so ages move only when a test calls advance.
    ManualQueueClock clock{QDateTime(QDate(2024, 5, 1), QTime(12, 0))};

    QString path(const QString& name) const { return dir.filePath(name); }

    // Builds a queue on a file in the temporary directory, logging to the shared link.log. Passing
    // init = false lets a test set options such as set_check_records before the start-up checks
    // and restore run.
    std::unique_ptr<messque> makeQueue(const QString& file, bool save, bool init = true)
    {
        auto q = std::make_unique<messque>(path(file), path(QStringLiteral("link.log")), save);
        // The clock is set before init so restore stamps and later ageing both use the manual
        // clock, not real time.
        q->setClock(&clock);
        // The start-up checks on the backup file run here. The startup and restore cases inspect
        // the file and the event log right after makeQueue returns.
        if (init)
            q->init();
        return q;
    }

    // Takes every record the queue gives, backup included, confirming each batch.
    static QStringList drain(messque& q)
    {
        // Restored rows come in batches, 100 of them for the 250-row fixture. A 600-row backup
        // therefore needs at least six passes; the loop stops at 100 passes so a backup that never
        // runs empty cannot hang the test, and callers then check isEmpty.
        QStringList got;
        quint32 session = 1;
        // Each pass uses a fresh session number, so every record popped in it belongs only to that
        // batch.
        for (int batch = 0; batch < 100 && !q.isEmpty(); ++batch, ++session) {
            // A null QByteArray means nothing is left waiting for this session.
            for (QByteArray t; !(t = q.pop_for_publish(session)).isNull();)
                got << QString::fromUtf8(t);
            // Confirming the whole batch removes restored rows from the file, so the next isEmpty
            // call can pull in the following batch.
            q.clear_session(session);
        }
        return got;
    }

    // Reads bsevent.log from the working directory, which initTestCase sets to the temporary
    // directory. A missing file yields no lines, and empty lines are dropped so last() is the last
    // real event.
    QStringList eventLines() const
    {
        QFile f(QDir::current().filePath(QStringLiteral("bsevent.log")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Alarm rows with the no-space code (10).
    int noSpaceAlarms() const
    {
        // Counts rows in the alarm database that errlog was given in initTestCase. An empty result
        // yields value(0) == "", which toInt turns into 0.
        return rows(path(QStringLiteral("alarms.db3")),
                    QStringLiteral("SELECT count(*) FROM alarms WHERE alarm_code = 10"))
            .value(0)
            .toInt();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir::setCurrent(dir.path())); // bsevent.log lands in the working directory
        // An in-memory query that prints "1" proves the tool runs. Without it, every fixture would
        // be written to nothing and the checks would fail for the wrong reason.
        QVERIFY2(!sqlite(QStringLiteral(":memory:"), QStringLiteral("SELECT 1;")).isEmpty(),
                 "sqlite3 tool is needed");
        // Alarms go to alarms.db3 with stamps from the manual clock; noSpaceAlarms reads this same
        // file.
        errlog::init(path(QStringLiteral("alarms.db3")), &clock);
        // Nothing in this test may stop a real process.
        HostCommandRunner::setDefaultRunner(runner);
    }

    void cleanupTestCase()
    {
        // The clock is a member of this object, so errlog is also given nullptr and keeps no
        // pointer to it.
        errlog::init(QString(), nullptr); // a log without a database outlives the test
    }


    // Runs before each test function and resets state that outlives a single queue.
    void init()
    {
        // The disk guard is static to messque; once a test trips it, it would stay tripped for
        // every later test without this reset.
        messque::reset_disk_guard();
        // An empty function restores the default free-space probe after tests that installed their
        // own.
        messque::set_free_space_probe({});
        // Only the wall clock is reset. Monotonic time keeps growing across tests, which is
        // harmless because ages are measured as differences.
        clock.setWallClock(QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
    }

    // Scripted operations on the memory list. Tokens: e<name> enqueue, p<s>=<name|-> pop for
    // session s and expect that record (or none), u unpop the last popped record, c<s>=<0|1> clear one, C<s>=<n> clear a
    // session, w (connection lost), L=<n> expect the list size; k<name> the broker confirms that
    // record, t<s>=<name|-> the link takes the next waiting record, r<s>=<name|-> the same or
    // one in flight for 1000 ms or more, +<ms> the clock moves.
    void sessions_data()
    {
        // Each row is one space-separated script, run token by token by sessions().
        QTest::addColumn<QString>("script");
        QTest::newRow("pop takes the oldest entry not yet in the session")
            << "ea eb ec p5=a p5=b p5=c p5=- L=3";
        QTest::newRow("clear drops the session's entries front first")
            << "ea eb ec p5=a p5=b c5=1 c5=1 c5=0 L=1 p5=c";
        // Session 1 takes a, then session 2 takes a again, since pop gives the oldest entry not
        // yet in the asking session, and then b. a now counts for session 2, so clearing session 1
        // removes nothing (0). Clearing session 2 removes a and b (2), leaving c for session 3.
        QTest::newRow("a later session republishes older ones")
            << "ea eb ec p1=a p2=a p2=b C1=0 C2=2 L=1 p3=c";
        // w returns a and b to waiting, so session 2 gets a again; clearing 2 removes only a, and
        // b comes back on session 3.
        QTest::newRow("lost connection returns published entries to waiting")
            << "ea eb p1=a p1=b w p2=a C2=1 L=1 p3=b";
        // After w, only a is republished on session 2. Its confirm removes a alone, session 1 no
        // longer owns b or c (0), and two entries remain.
        QTest::newRow("a confirm on the new connection clears only what it carried")
            << "ea eb ec p1=a p1=b p1=c w p2=a C2=1 C1=0 L=2";
        // u puts back c, the last record popped; clearing session 1 then removes a and b but not
        // c, which session 2 can take.
        QTest::newRow("a refused record waits while the rest of its session is cleared")
            << "ea eb ec p1=a p1=b p1=c u C1=2 L=1 p2=c";
        // "e" enqueues an empty text and "e-" a null one. Both calls return false; only a is
        // stored.
        QTest::newRow("empty and null texts are refused")
            << "e e- ea p1=a p1=- L=1";
        QTest::newRow("clear on an empty list") << "c1=0 C1=0 p1=- L=0";
        // After u, the same session pops a again before b, and clearing session 1 then removes
        // both (2).
        QTest::newRow("a record that could not be sent goes back to waiting")
            << "ea eb p1=a u p1=a p1=b C1=2";
        // Confirms go by id, not by session. kb removes b from session 2, ka removes a from
        // session 1, and repeating kb and ka changes nothing (size stays 1), leaving c to take.
        QTest::newRow("a confirm drops its record whatever its session")
            << "ea eb ec t1=a t2=b kb L=2 ka L=1 kb ka L=1 t3=c";
        QTest::newRow("the link takes waiting records in order of arrival")
            << "ea eb t1=a t1=b t1=- ec t1=c";
        // Trace, with a taken at T: at T+500 b is taken and a is only 500 ms in flight (r2=-). At
        // T+1000 a qualifies (r2=a) but b does not. At T+1500 b qualifies (r2=b) while a,
        // republished at T+1000, does not (r3=-). At T+2000 a goes again.
        QTest::newRow("republish takes only records in flight a whole interval")
            << "ea eb t1=a +500 t1=b r2=- +500 r2=a r2=- +500 r2=b r3=- +500 r3=a";
        // The refused c goes back between b and d, its place of arrival, so it is taken before d.
        QTest::newRow("a refused record goes back to its place of arrival")
            << "ea eb ec ed t1=a t1=b t1=c u t1=c t1=d";
        // a is republished just before w, yet afterwards all three wait in arrival order a, b, c,
        // not with a last.
        QTest::newRow("after a lost connection records wait in order of arrival")
            << "ea eb ec t1=a t1=b +1000 r2=a w t3=a t3=b t3=c t3=-";
    }
    // Each token's first character is the operation. The text between it and '=' is the argument
    // (a session number or record name); after '=' is the expected value.
    void sessions()
    {
        QFETCH(QString, script);
        // Saving is off, so only the in-memory list is exercised.
        auto q = makeQueue(QStringLiteral("sessions.db3"), false);
        // The id of the last record popped or taken: u gives it to unpop, and the pops store it
        // against the record's text for k.
        quint32 lastPopped = 0;
        QHash<QString, quint32> ids; // record text -> id, from the pops
        for (const QString& token : script.split(QLatin1Char(' '))) {
            const QChar op = token.at(0);
            // For "p5=a" the argument is "5"; for "ea", which has no '=', it is "a".
            const QString arg = token.mid(1).section(QLatin1Char('='), 0, 0);
            // For tokens without '=' this is empty; only p, t, r, c, C and L read it.
            const QString want = token.section(QLatin1Char('='), 1);
            if (op == QLatin1Char('e')) {
                // "e" enqueues an empty text, "e-" a null one; both must be refused.
                const QByteArray text = arg == QLatin1String("-") ? QByteArray()
                    : arg.isEmpty()                              ? QByteArray("")
                                                                 : arg.toUtf8();
                // enqueue must accept exactly the non-empty texts.
                QCOMPARE(q->enqueue(text), !text.isEmpty());
            } else if (op == QLatin1Char('u')) {
                q->unpop(lastPopped);
            } else if (op == QLatin1Char('p')) {
                // The same call hands back the record's id in lastPopped, for later u or k tokens.
                const QByteArray got = q->pop_for_publish(arg.toUInt(), &lastPopped);
                if (want == QLatin1String("-"))
                    QVERIFY2(got.isNull(), qPrintable(token + " got " + got));
                else
                    QCOMPARE(QString::fromUtf8(got), want);
                if (!got.isNull())
                    ids.insert(QString::fromUtf8(got), lastPopped);
            } else if (op == QLatin1Char('c')) {
                // clear removes one entry of the session and reports whether there was one to
                // remove.
                QCOMPARE(q->clear(arg.toUInt()), want == QLatin1String("1"));
            } else if (op == QLatin1Char('C')) {
                // clear_session reports how many entries it removed.
                QCOMPARE(q->clear_session(arg.toUInt()), want.toInt());
            } else if (op == QLatin1Char('w')) {
                q->return_to_waiting();
            } else if (op == QLatin1Char('k')) {
                // An unknown name yields id 0 from QHash::value.
                q->confirm(ids.value(arg));
            } else if (op == QLatin1Char('t') || op == QLatin1Char('r')) {
                // r: a record published 1000 ms ago or more may go again.
                const qint64 before = op == QLatin1Char('r') ? clock.monotonicMs() - 999 : messque::kNoRepublish;
                const QByteArray got = q->take_next(arg.toUInt(), before, &lastPopped);
                if (want == QLatin1String("-"))
                    QVERIFY2(got.isNull(), qPrintable(token + " got " + got));
                else
                    QCOMPARE(QString::fromUtf8(got), want);
                if (!got.isNull())
                    ids.insert(QString::fromUtf8(got), lastPopped);
            } else if (op == QLatin1Char('+')) {
                // Moves the monotonic clock; the wall clock is not involved in these scripts.
                clock.advance(arg.toLongLong());
            } else if (op == QLatin1Char('L')) {
                // size counts records in flight as well as waiting ones: after three pops in the
                // first row it is still 3.
                QCOMPARE(q->size(), want.toInt());
            } else {
                // An unknown operation fails the row, so a mistyped script cannot pass by doing
                // nothing.
                QFAIL(qPrintable("bad token " + token));
            }
        }
    }

    // Which aged records the saver writes, drops or keeps.
    void saver_data()
    {
        QTest::addColumn<bool>("saveToDisk");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("mainLink");
        QTest::addColumn<bool>("published");
        QTest::addColumn<int>("ageSec");
        QTest::addColumn<int>("rowsInFile");
        QTest::addColumn<int>("leftInMemory");

        // The saver cases take 600 s as the save age: at 600 s the waiting record moves to the
        // file, and at 599 s it stays in memory.
        QTest::newRow("waiting, saving on, connected, at the save age") << true << true << false << false << 600 << 1 << 0;
        QTest::newRow("waiting, one second short of the save age") << true << true << false << false << 599 << 0 << 1;
        // A link that is neither connected yet nor the main link drops the aged waiting record: it
        // is neither in the file nor in memory.
        QTest::newRow("extra link never connected drops it") << true << false << false << false << 600 << 0 << 0;
        QTest::newRow("main link never connected keeps it") << true << false << true << false << 600 << 1 << 0;
        QTest::newRow("backup off drops it") << false << true << false << false << 900 << 0 << 0;
        // A record in flight but unconfirmed is saved like a waiting one when saving is allowed.
        QTest::newRow("published, unconfirmed, saving on: backed up") << true << true << false << true << 600 << 1 << 0;
        // When the record may not be saved, a record in flight stays in memory instead of being
        // dropped.
        QTest::newRow("published, extra link never connected: kept") << true << false << false << true << 700 << 0 << 1;
        QTest::newRow("published, backup off: kept") << false << true << false << true << 700 << 0 << 1;
    }
    void saver()
    {
        QFETCH(bool, saveToDisk);
        QFETCH(bool, connected);
        QFETCH(bool, mainLink);
        QFETCH(bool, published);
        QFETCH(int, ageSec);
        QFETCH(int, rowsInFile);
        QFETCH(int, leftInMemory);

        // Each row gets its own file, named from the data tag with spaces turned into underscores.
        const QString file = QStringLiteral("saver-%1.db3").arg(QTest::currentDataTag()).replace(' ', '_');
        QFile::remove(path(file));
        auto q = makeQueue(file, saveToDisk);
        // mainLink sets whether records may be saved before the first connection.
        q->set_save_before_connect(mainLink);
        // connected tells the queue that the link has connected, which allows saving.
        q->set_start_to_save(connected);
        // Taken before the clock moves; the DT column must hold this enqueue stamp, not the time
        // of the save.
        const QDateTime stamped = clock.now();
        // kQuoted holds both quote kinds, so the text must survive SQL quoting unchanged.
        QVERIFY(q->enqueue(kQuoted));
        if (published)
            QVERIFY(!q->pop_for_publish(1).isNull());
        // Only the monotonic clock moves here, which is what ages the record.
        clock.advance(qint64(ageSec) * 1000);
        q->saveMain();
        QCOMPARE(q->size(), leftInMemory);
        // With the backup off, no file is created at all, not even an empty one.
        if (!saveToDisk) {
            QVERIFY(!QFile::exists(path(file)));
            return;
        }
        const QStringList got = rows(path(file), QStringLiteral("SELECT ID, STATE, DT, STR FROM messages"));
        QCOMPARE(got.size(), rowsInFile);
        if (rowsInFile == 1) {
            // Columns are ID, STATE, DT and STR. STATE 0 marks a waiting row, and DT keeps
            // milliseconds.
            const QStringList cols = got.first().split(QLatin1Char('|'));
            QCOMPARE(cols.value(1), QStringLiteral("0"));
            QCOMPARE(cols.value(2), stamped.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
            // STR is joined back from column 3 onward, so a '|' inside the text would not cut it.
            QCOMPARE(cols.mid(3).join(QLatin1Char('|')), QString::fromUtf8(kQuoted));
        }
    }

    // Only the aged records leave memory; they keep their order in the file.
    void saverKeepsOrderAndYoungRecords()
    {
        auto q = makeQueue(QStringLiteral("order.db3"), true);
        q->set_start_to_save(true);
        for (int i = 0; i < 5; ++i)
            QVERIFY(q->enqueue(QByteArray("old") + QByteArray::number(i)));
        // The five old records are 300 s old when the three new ones arrive. After the second
        // advance they are 600 s old and the new ones 300 s, so only the old five leave.
        clock.advance(300 * 1000);
        for (int i = 0; i < 3; ++i)
            QVERIFY(q->enqueue(QByteArray("new") + QByteArray::number(i)));
        clock.advance(300 * 1000);
        q->saveMain();
        QCOMPARE(q->size(), 3);
        QCOMPARE(rows(path(QStringLiteral("order.db3")), QStringLiteral("SELECT STR FROM messages ORDER BY ID")),
                 QStringList({"old0", "old1", "old2", "old3", "old4"}));
        // The oldest record left in memory is new0.
        QCOMPARE(q->pop_for_publish(1), QByteArray("new0"));
    }

    // Memory holds at most the bound: the oldest waiting records over it go at once where the
    // save age would send them (the backup, or dropped), in batches, with count lines rather
    // than a line per record; records in flight stay. What stays and what comes back from the
    // backup keep their order.
    void overBound_data()
    {
        QTest::addColumn<bool>("saveToDisk");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("mainLink");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<QString>("dropReason"); // empty: to the backup

        QTest::newRow("saving on, connected: to the backup") << true << true << false << 0 << QString();
        QTest::newRow("main link before its first connection: to the backup") << true << false << true << 0 << QString();
        QTest::newRow("records in flight stay, waiting ones go") << true << true << false << 50 << QString();
        QTest::newRow("extra link never connected: dropped") << true << false << false << 0 << QStringLiteral("not connected yet");
        QTest::newRow("backup off: dropped") << false << true << false << 0 << QStringLiteral("backup off");
    }
    void overBound()
    {
        QFETCH(bool, saveToDisk);
        QFETCH(bool, connected);
        QFETCH(bool, mainLink);
        QFETCH(int, inFlight);
        QFETCH(QString, dropReason);
        // Feeding 1200 records against a bound of 500 forces at least 700 out of memory.
        const int bound = 500;
        const int fed = 1200;

        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        const QString file = path(QStringLiteral("bound-%1.db3").arg(tag));
        // A log per row, so the line counts below see only this row's messages.
        const QString log = path(QStringLiteral("bound-%1.log").arg(tag));
        QFile::remove(file);
        QFile::remove(log);
        // Built by hand rather than with makeQueue, because this test needs its own log path.
        auto q = std::make_unique<messque>(file, log, saveToDisk);
        q->setClock(&clock);
        q->init();
        // The bound is set before any enqueue, so it is enforced from the first record on.
        q->set_max_held(bound);
        q->set_save_before_connect(mainLink);
        q->set_start_to_save(connected);

        QStringList texts;
        for (int i = 0; i < fed; ++i) {
            texts << QStringLiteral("r%1").arg(i);
            QVERIFY(q->enqueue(texts.last().toUtf8()));
            // The first inFlight records are popped right after their enqueue, so they are in
            // flight when the bound is met and must stay.
            if (i < inFlight)
                QCOMPARE(q->pop_for_publish(1), texts.last().toUtf8());
            // The bound is checked after every single enqueue, not only at the end.
            QVERIFY2(q->size() <= bound, qPrintable(QStringLiteral("%1 held after %2").arg(q->size()).arg(i + 1)));
        }
        // Records moved to the backup or dropped. Batches may move more than the strict excess, so
        // left can exceed 700.
        const int left = fed - q->size();
        QVERIFY(left >= fed - bound);
        QCOMPARE(q->in_flight_count(), inFlight);
        const QStringList inFile =
            saveToDisk ? rows(file, QStringLiteral("SELECT STR FROM messages ORDER BY ID")) : QStringList();
        if (dropReason.isEmpty()) {
            // The oldest waiting records, in order of arrival.
            QCOMPARE(inFile, texts.mid(inFlight, left));
            // Saved and dropped totals count records, not batches.
            QCOMPARE(q->over_bound_saved(), qint64(left));
            QCOMPARE(q->over_bound_dropped(), qint64(0));
        } else {
            QVERIFY(inFile.isEmpty());
            QCOMPARE(q->over_bound_dropped(), qint64(left));
        }

        // One line at once, then the counts with the next saver run (no record has aged).
        auto boundLines = [&] {
            QFile f(log);
            QStringList found;
            if (f.open(QIODevice::ReadOnly)) {
                for (const QString& l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
                    if (l.contains(QLatin1String("over the memory bound")))
                        found << l;
                }
            }
            return found;
        };
        // The first overflow writes a single line at once, however many batches follow.
        QCOMPARE(boundLines().size(), 1);
        // One save interval lets the saver run. Records stay far younger than the save age, so
        // memory does not shrink.
        clock.advance(messque::kSaveIntervalMs);
        q->saveMain();
        QCOMPARE(q->size(), fed - left);
        const QStringList lines = boundLines();
        QCOMPARE(lines.size(), 2);
        // The count and the outcome are captured; 500 matches the bound set above.
        const QRegularExpression shape(QStringLiteral(" (\\d+) messages over the memory bound of 500 (.*)$"));
        const QString outcome = dropReason.isEmpty() ? QStringLiteral("moved to the backup")
                                                     : QStringLiteral("dropped (%1)").arg(dropReason);
        int counted = 0;
        for (const QString& l : lines) {
            const QRegularExpressionMatch m = shape.match(l);
            QVERIFY2(m.hasMatch(), qPrintable(l));
            QCOMPARE(m.captured(2), outcome);
            counted += m.captured(1).toInt();
        }
        // The counts on both lines add up to every record that left memory.
        QCOMPARE(counted, left);

        // The records in flight are confirmed; the rest come out as the saver's would: memory
        // first, then the backup in order.
        QCOMPARE(q->clear_session(1), inFlight);
        // Memory comes first, then the backup. With no records in flight and, say, 700 gone, drain
        // yields r700…r1199 and then r0…r699 when they were saved; dropped records never return.
        const QStringList expected = texts.mid(inFlight + left) + (dropReason.isEmpty() ? texts.mid(inFlight, left) : QStringList());
        QCOMPARE(drain(*q), expected);
    }

    // Records restored from the backup that meet the bound on a link that may not save go back
    // to their rows (waiting again), not dropped; only new records are dropped.
    void overBoundRestoredGoBack()
    {
        // Trace: a, b and c are restored and marked STATE 1. The four new records push memory past
        // 4. The link may not save, yet the restored three go back to their rows as STATE 0 and
        // count as saved, not dropped. The fifth new record then drops the oldest waiting one, n0,
        // so the first pop gives n1.
        const QString file = path(QStringLiteral("bound-restored.db3"));
        QFile::remove(file);
        writeThreeWaitingRows(file);
        auto q = makeQueue(QStringLiteral("bound-restored.db3"), true);
        q->set_max_held(4);
        QVERIFY(!q->isEmpty()); // restores a, b, c
        // Restored rows stay in the file, marked 1, until their confirm arrives.
        QCOMPARE(rows(file, QStringLiteral("SELECT STATE FROM messages ORDER BY ID")), QStringList({"1", "1", "1"}));
        for (const char* t : {"n0", "n1", "n2", "n3"})
            QVERIFY(q->enqueue(t));
        QVERIFY(q->size() <= 4);
        QCOMPARE(q->over_bound_dropped(), qint64(0));
        QCOMPARE(q->over_bound_saved(), qint64(3));
        QCOMPARE(rows(file, QStringLiteral("SELECT STATE, STR FROM messages ORDER BY ID")),
                 QStringList({"0|a", "0|b", "0|c"}));
        QVERIFY(q->enqueue("n4"));
        QCOMPARE(q->over_bound_dropped(), qint64(1));
        QCOMPARE(q->pop_for_publish(1), QByteArray("n1"));
    }

    // A jump of the wall clock neither ages records nor keeps them young; the stamp stays.
    void ageingFollowsTheMonotonicClock()
    {
        auto q = makeQueue(QStringLiteral("jump.db3"), true);
        q->set_start_to_save(true);
        QVERIFY(q->enqueue("a"));
        // A wall-clock jump forward of three years with no monotonic advance: the record is not
        // aged and stays.
        clock.setWallClock(clock.now().addYears(3));
        q->saveMain();
        QCOMPARE(q->size(), 1);
        // The wall clock now stands three years behind the start; the monotonic advance alone ages
        // the record and it is saved.
        clock.setWallClock(clock.now().addYears(-6));
        clock.advance(kAge);
        q->saveMain();
        QCOMPARE(q->size(), 0);
        QCOMPARE(rows(path(QStringLiteral("jump.db3")), QStringLiteral("SELECT count(*) FROM messages")),
                 QStringList({"1"}));
    }

    // Restoring from fixtures written by sqlite3.
    void restore_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QStringList>("restored");       // texts now in memory, in order
        QTest::addColumn<QString>("fileAfter");          // "STATE:count,..." of the rows left
        QTest::addColumn<bool>("emptyAfter");

        // With "int PRIMARY KEY" rather than INTEGER PRIMARY KEY, SQLite does not alias the rowid.
        // It accepts NULL and text IDs, which the fixture of unreadable rows below relies on.
        const QString table = QStringLiteral(
            "CREATE TABLE messages (ID int PRIMARY KEY, STATE int, DT datetime, STR text);");
        // Only one batch of 100 comes back. The file then holds 150 rows still waiting (0) and 100
        // marked in flight (1), and restore() checks the batch by size and first record.
        QTest::newRow("250 rows: 100 come back, marked in flight")
            << table + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 250) "
                       "INSERT INTO messages SELECT i, 0, '2024-04-30 10:00:00.000', 'r' || i FROM n;"
            << QStringList() << "0:150,1:100" << false;
        QTest::newRow("rows by ID, not by insertion")
            << table + "INSERT INTO messages VALUES(30,0,'2024-04-30 10:00:00.000','c');"
                       "INSERT INTO messages VALUES(10,0,'2024-04-30 10:00:00.000','a');"
                       "INSERT INTO messages VALUES(20,0,'2024-04-30 10:00:00.000','b');"
            << QStringList({"a", "b", "c"}) << "1:3" << false;
        QTest::newRow("rows left in flight by a previous run come back")
            << table + "INSERT INTO messages VALUES(1,1,'2024-04-30 10:00:00.000','a');"
                       "INSERT INTO messages VALUES(2,0,'2024-04-30 10:00:00.000','b');"
            << QStringList({"a", "b"}) << "1:2" << false;
        // A NULL ID, a NULL text, an empty text and a text ID are each skipped. "1:1" shows they
        // are also deleted from the file, leaving only the good row.
        QTest::newRow("unreadable rows are skipped and removed")
            << table + "INSERT INTO messages VALUES(NULL,0,'2024-04-30 10:00:00.000','no id');"
                       "INSERT INTO messages VALUES(1,0,'2024-04-30 10:00:00.000',NULL);"
                       "INSERT INTO messages VALUES(2,0,'2024-04-30 10:00:00.000','');"
                       "INSERT INTO messages VALUES(3,0,'2024-04-30 10:00:00.000','good');"
                       "INSERT INTO messages VALUES('x',0,'2024-04-30 10:00:00.000','text id');"
            << QStringList({"good"}) << "1:1" << false;
        // 120 unreadable rows fill more than one batch of 100. The restore must go on past a batch
        // that yielded nothing and reach ID 500.
        QTest::newRow("a full batch of bad rows does not hide good ones")
            << table + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 120) "
                       "INSERT INTO messages SELECT i, 0, '2024-04-30 10:00:00.000', NULL FROM n;"
                       "INSERT INTO messages VALUES(500,0,'2024-04-30 10:00:00.000','late');"
            << QStringList({"late"}) << "1:1" << false;
        QTest::newRow("unreadable DT still restores the text")
            << table + "INSERT INTO messages VALUES(1,0,'yesterday','a');"
            << QStringList({"a"}) << "1:1" << false;
        // The doubled '' is SQL quoting for one apostrophe; the é is stored as UTF-8 and must come
        // back the same.
        QTest::newRow("quotes and non-ASCII text unchanged")
            << table + "INSERT INTO messages VALUES(1,0,'2024-04-30 10:00:00.000','{\"t\":\"it''s é\"}');"
            << QStringList({"{\"t\":\"it's é\"}"}) << "1:1" << false;
        QTest::newRow("empty table") << table << QStringList() << "" << true;
        QTest::newRow("database without the table") << "CREATE TABLE other (x int);" << QStringList() << "" << true;
        // The empty fixture makes restore() create a zero-length file instead of calling the tool.
        QTest::newRow("empty file") << "" << QStringList() << "" << true;
    }
    void restore()
    {
        QFETCH(QString, fixture);
        QFETCH(QStringList, restored);
        QFETCH(QString, fileAfter);
        QFETCH(bool, emptyAfter);

        const QString file = path(QStringLiteral("restore.db3"));
        QFile::remove(file);
        if (fixture.isEmpty()) {
            // Opening for writing creates the file with no bytes in it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            sqlite(file, fixture);
        }
        auto q = makeQueue(QStringLiteral("restore.db3"), true);
        // Every fixture, the zero-length file and the database without the table included, must
        // leave the backup open.
        QVERIFY(q->backup_open());
        QCOMPARE(q->isEmpty(), emptyAfter);
        if (!restored.isEmpty()) {
            QStringList got;
            for (QByteArray t; !(t = q->pop_for_publish(1)).isNull();)
                got << QString::fromUtf8(t);
            QCOMPARE(got, restored);
        } else if (!emptyAfter) {
            QCOMPARE(q->size(), 100);
            QCOMPARE(q->pop_for_publish(1), QByteArray("r1"));
        }
        // Summarises the file as "STATE:count" pairs in STATE order, for example "0:150,1:100".
        QCOMPARE(rows(file, QStringLiteral("SELECT STATE || ':' || count(*) FROM messages GROUP BY STATE ORDER BY STATE"))
                     .join(QLatin1Char(',')),
                 fileAfter);
    }

    // A backup holding rows 1, 2, 3 ("a", "b", "c"), all waiting.
    static void writeThreeWaitingRows(const QString& file)
    {
        sqlite(file, QStringLiteral(
            "CREATE TABLE messages (ID int PRIMARY KEY, STATE int, DT datetime, STR text);"
            "INSERT INTO messages VALUES(1,0,'2024-04-30 10:00:00.000','a');"
            "INSERT INTO messages VALUES(2,0,'2024-04-30 10:00:00.000','b');"
            "INSERT INTO messages VALUES(3,0,'2024-04-30 10:00:00.000','c');"));
    }

    // Restored rows leave the file only when their confirm arrives; anything else puts them
    // back to waiting at the next start.
    void restoredRowsLeaveOnConfirm()
    {
        // Trace: a and b are confirmed through session 7 and their rows deleted. c is restored and
        // popped, then the connection drops, and its row stays marked 1 in the file. The next
        // start marks it 0 again and restores it, and its confirm finally empties the file.
        const QString file = path(QStringLiteral("confirm.db3"));
        QFile::remove(file);
        writeThreeWaitingRows(file);
        {
            auto q = makeQueue(QStringLiteral("confirm.db3"), true);
            QVERIFY(!q->isEmpty());
            QCOMPARE(q->pop_for_publish(7), QByteArray("a"));
            QCOMPARE(q->pop_for_publish(7), QByteArray("b"));
            // Confirming the session deletes the two restored rows in the same step.
            QCOMPARE(q->clear_session(7), 2);
            QCOMPARE(rows(file, QStringLiteral("SELECT ID, STATE FROM messages")), QStringList({"3|1"}));
            QCOMPARE(q->pop_for_publish(8), QByteArray("c"));
            q->return_to_waiting(); // the connection dropped before the confirm
            // return_to_waiting changes only memory; the row keeps STATE 1.
            QCOMPARE(rows(file, QStringLiteral("SELECT ID, STATE FROM messages")), QStringList({"3|1"}));
        } // the process stops without a shutdown save
        auto again = makeQueue(QStringLiteral("confirm.db3"), true);
        // A new queue on the same file resets rows left marked in flight to waiting.
        QCOMPARE(rows(file, QStringLiteral("SELECT ID, STATE FROM messages")), QStringList({"3|0"}));
        QVERIFY(!again->isEmpty());
        QCOMPARE(again->pop_for_publish(1), QByteArray("c"));
        QVERIFY(again->clear(1));
        QCOMPARE(rows(file, QStringLiteral("SELECT count(*) FROM messages")), QStringList({"0"}));
    }

    // The records of one ack leave together: their rows in one go, an id given twice or
    // already gone counts once or not at all.
    void restoredRowsLeaveOnOneAck()
    {
        // Three restored records and one fresh record are in flight in session 7.
        const QString file = path(QStringLiteral("ack.db3"));
        QFile::remove(file);
        writeThreeWaitingRows(file);
        auto q = makeQueue(QStringLiteral("ack.db3"), true);
        QVERIFY(!q->isEmpty());
        quint32 a = 0, b = 0, c = 0;
        QCOMPARE(q->pop_for_publish(7, &a), QByteArray("a"));
        QCOMPARE(q->pop_for_publish(7, &b), QByteArray("b"));
        QCOMPARE(q->pop_for_publish(7, &c), QByteArray("c"));
        QVERIFY(q->enqueue("fresh"));
        quint32 fresh = 0;
        QCOMPARE(q->pop_for_publish(7, &fresh), QByteArray("fresh"));
        // The list holds a twice, the fresh record and an id no record has. The result 3 counts a
        // once plus c and fresh; the duplicate and the unknown id add nothing.
        QCOMPARE(q->confirm(QList<quint32>{a, c, a, fresh, 999999}), 3);
        // Only b is left, still in flight, with its row marked 1.
        QCOMPARE(q->size(), 1);
        QCOMPARE(rows(file, QStringLiteral("SELECT ID, STATE FROM messages")), QStringList({"2|1"}));
        // Ids already confirmed count for nothing a second time.
        QCOMPARE(q->confirm(QList<quint32>{a, c}), 0);
        QCOMPARE(q->confirm(QList<quint32>{b}), 1);
        QCOMPARE(rows(file, QStringLiteral("SELECT count(*) FROM messages")), QStringList({"0"}));
    }

    // A restored record that waits past the save age goes back to its own row.
    void restoredRecordSavedBackToItsRow()
    {
        // Row 42 is restored, taken in flight by session 3 and then saved back by the saver.
        const QString file = path(QStringLiteral("back.db3"));
        QFile::remove(file);
        sqlite(file, QStringLiteral(
            "CREATE TABLE messages (ID int PRIMARY KEY, STATE int, DT datetime, STR text);"
            "INSERT INTO messages VALUES(42,0,'2024-04-30 10:00:00.000','a');"));
        auto q = makeQueue(QStringLiteral("back.db3"), true);
        q->set_start_to_save(true);
        QVERIFY(!q->isEmpty());
        QVERIFY(!q->pop_for_publish(3).isNull());
        q->saveMain(); // stamped a day ago: old enough at once
        QCOMPARE(q->size(), 0);
        // Saved back under its own ID, as waiting, with the original DT kept.
        QCOMPARE(rows(file, QStringLiteral("SELECT ID, STATE, DT, STR FROM messages")),
                 QStringList({"42|0|2024-04-30 10:00:00.000|a"}));
    }

    // The DT text of a row survives a restore and a save back unchanged; a DT that is not
    // exactly "yyyy-MM-dd hh:mm:ss.zzz" with a real date and time is taken as now.
    void restoredStampWrittenBack_data()
    {
        QTest::addColumn<QString>("dt");
        QTest::addColumn<bool>("readable");
        QTest::newRow("ordinary") << "2024-04-30 10:00:00.000" << true;
        QTest::newRow("leap day, last millisecond") << "2024-02-29 23:59:59.999" << true;
        QTest::newRow("before 2000") << "1999-12-31 00:00:00.001" << true;
        QTest::newRow("far future") << "9999-12-31 23:59:59.999" << true;
        // 2023 is not a leap year, so the 29th of February there does not exist.
        QTest::newRow("no leap day") << "2023-02-29 10:00:00.000" << false;
        QTest::newRow("month 13") << "2024-13-01 10:00:00.000" << false;
        QTest::newRow("hour 24") << "2024-04-30 24:00:00.000" << false;
        QTest::newRow("no milliseconds") << "2024-04-30 10:00:00" << false;
        QTest::newRow("T separator") << "2024-04-30T10:00:00.000" << false;
        QTest::newRow("letters") << "2024-04-3x 10:00:00.000" << false;
    }
    void restoredStampWrittenBack()
    {
        QFETCH(QString, dt);
        QFETCH(bool, readable);
        const QString file = path(QStringLiteral("stamp.db3"));
        QFile::remove(file);
        sqlite(file, QStringLiteral("CREATE TABLE messages (ID int PRIMARY KEY, STATE int, DT datetime, STR text);"
                                    "INSERT INTO messages VALUES(7,0,'%1','a');").arg(dt));
        auto q = makeQueue(QStringLiteral("stamp.db3"), true);
        q->set_start_to_save(true);
        // An unreadable DT is expected to become the restore time. Restore happens at the isEmpty
        // call below with the clock unchanged, so this string matches.
        const QString restoredAt = clock.now().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        QVERIFY(!q->isEmpty());
        // Only a stamp far enough back is old enough to go straight back to the file.
        if (!readable || QDateTime::fromString(dt, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) > clock.now())
            clock.advance(kAge);
        const QString expected = readable ? dt : restoredAt;
        q->saveMain();
        QCOMPARE(q->size(), 0);
        // The row keeps ID 7 and STATE 0, with DT either untouched or set to the restore time.
        QCOMPARE(rows(file, QStringLiteral("SELECT ID, STATE, DT FROM messages")),
                 QStringList({QStringLiteral("7|0|") + expected}));
    }

    // A file that is not a database is kept aside and replaced.
    void unreadableFileMovedAside()
    {
        const QString file = path(QStringLiteral("garbage.db3"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 8192 bytes of 'x' are not an SQLite file at all.
        f.write(QByteArray(8192, 'x'));
        f.close();
        auto q = makeQueue(QStringLiteral("garbage.db3"), true);
        QVERIFY(q->backup_open());
        // The original is renamed with an .unreadable- suffix; exactly one such copy must exist.
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("garbage.db3.unreadable-*")});
        QCOMPARE(aside.size(), 1);
        QFile kept(path(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The copy keeps every byte of the original.
        QCOMPARE(kept.readAll(), QByteArray(8192, 'x'));
        q->set_start_to_save(true);
        QVERIFY(q->enqueue("a"));
        clock.advance(kAge);
        q->saveMain();
        // A new database was created at the original path and takes records as usual.
        QCOMPARE(rows(file, QStringLiteral("SELECT STR FROM messages")), QStringList({"a"}));
    }

    // A backup damaged in place: whatever detects it (the start, the saver, the shutdown save,
    // a restore), every row SQLite can still read and every record queued in memory during the
    // outage is delivered after a restart, each once; the damaged file is kept aside.
    // Plan tokens: r restore a batch first, s the saver writes the outage records, x shutdown save.
    void damagedBackup_data()
    {
        // Four kinds of damage times three plans gives twelve rows.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("plan");
        for (const char* damage : {"random pages", "index", "truncated", "header"}) {
            for (const char* plan : {"sx", "x", "rx"})
                QTest::addRow("%s, %s", damage, plan) << damage << plan;
        }
    }
    void damagedBackup()
    {
        QFETCH(QString, damage);
        QFETCH(QString, plan);
        const QString name = QStringLiteral("damaged.db3");
        const QString file = path(name);
        // Removes the damaged file and any copies left by earlier rows, so each row counts exactly
        // one copy of its own.
        for (const QString& old : QDir(dir.path()).entryList({name + QStringLiteral("*")}))
            QVERIFY(QFile::remove(path(old)));
        QVERIFY(BackupFixture::write(file, largeBackupTexts()));
        if (damage == QLatin1String("random pages"))
            QVERIFY(BackupFixture::overwritePages(file, {8, 9, 20}));
        else if (damage == QLatin1String("index"))
            QVERIFY(BackupFixture::damageIndex(file));
        else if (damage == QLatin1String("header"))
            QVERIFY(BackupFixture::overwriteHead(file, 100));
        else
            QVERIFY(BackupFixture::truncateMidPage(file));
        // What SQLite itself can still read, as reported by BackupFixture, capped at the 600 rows
        // written.
        const QSet<QString> readable = BackupFixture::readableTexts(file, kDamagedRows);
        QSet<QString> expected = readable;
        // With the header overwritten, all 600 records must still come back, so the queue has to
        // find them without SQLite.
        if (damage == QLatin1String("header")) {
            // SQLite reads nothing, though every record lies whole in the file.
            QVERIFY(readable.isEmpty());
            const QStringList all = largeBackupTexts();
            expected = QSet<QString>(all.begin(), all.end());
        } else {
            QVERIFY(!readable.isEmpty());
            // Only index damage may leave every row readable, because the table pages are
            // untouched.
            QVERIFY(readable.size() < kDamagedRows || damage == QLatin1String("index"));
        }

        {
            // The queue in this block meets the damage through the step the plan names, then is
            // destroyed without any further save.
            auto q = makeQueue(name, true);
            q->set_start_to_save(true);
            QVERIFY(q->backup_open());
            if (plan.contains(QLatin1Char('r')))
                QVERIFY(!q->isEmpty());
            // Twenty records enqueued after the damage; they must also arrive once each after the
            // restart.
            for (int i = 0; i < 20; ++i) {
                const QString text = QStringLiteral("{\"outage\":%1}").arg(i);
                QVERIFY(q->enqueue(text.toUtf8()));
                expected.insert(text);
            }
            // The saver writes the outage records; memory must end empty even though the file is
            // damaged.
            if (plan.contains(QLatin1Char('s'))) {
                clock.advance(kAge);
                q->saveMain();
                QCOMPARE(q->size(), 0);
            }
            // The shutdown save must likewise leave memory empty.
            if (plan.contains(QLatin1Char('x'))) {
                q->save_all();
                QCOMPARE(q->size(), 0);
            }
        }
        // However the damage was met, there is exactly one copy set aside.
        QCOMPARE(QDir(dir.path()).entryList({name + QStringLiteral(".unreadable-*")}).size(), 1);
        QVERIFY(eventLines().last().contains(QStringLiteral("Unreadable backup file ")));

        // The restart must deliver the readable or salvaged rows plus the outage records.
        auto again = makeQueue(name, true);
        const QStringList got = drain(*again);
        QVERIFY2(again->isEmpty(), "the backup never ran empty");
        const QSet<QString> delivered(got.begin(), got.end());
        // The sizes agree only if no text came twice.
        QCOMPARE(got.size(), delivered.size()); // each once
        // The set differences, both ways, must be empty: nothing extra and nothing lost.
        QCOMPARE(delivered - expected, QSet<QString>());
        QCOMPARE(expected - delivered, QSet<QString>());
        QCOMPARE(QDir(dir.path()).entryList({name + QStringLiteral(".unreadable-*")}).size(), 1);
    }

    // What the queue of a link takes as a record from its backup.
    void recordText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("record");
        QTest::newRow("JSON object") << QByteArray(kQuoted) << true;
        // A line end after the object is still accepted.
        QTest::newRow("JSON object, line end after") << QByteArray("{\"seq\":1}\n") << true;
        // The explicit length 11 keeps the NUL; the const char* constructor would stop at it.
        QTest::newRow("NUL byte in a string") << QByteArray("{\"a\":\"x\0y\"}", 11) << false;
        QTest::newRow("cut short") << QByteArray("{\"seq\":1,\"pad\":\"00") << false;
        QTest::newRow("bytes after the object") << QByteArray("{\"seq\":1}x") << false;
        // An object with a repeated key is refused.
        QTest::newRow("repeated key") << QByteArray("{\"a\":[1],\"a\":2}") << false;
        QTest::newRow("array") << QByteArray("[1,2]") << false;
        QTest::newRow("plain text") << QByteArray("r1") << false;
        // The explicit length 4 keeps the bytes after the first 0xff.
        QTest::newRow("random bytes") << QByteArray("\x08\xff\xff\x12", 4) << false;
        BinaryConverter conv;
        QByteArray envelope;
        // A heartbeat built from JSON by BinaryConverter; its binary envelope counts as a record.
        QVERIFY(conv.Json2Binary<HeartBeatMsg>(QJsonDocument::fromJson(R"({"version": 1, "latitude": 0.5})"), envelope));
        QTest::newRow("binary envelope") << envelope << true;
        // The same envelope with its last three bytes cut off is refused.
        QTest::newRow("binary envelope cut short") << envelope.left(envelope.size() - 3) << false;
    }
    void recordText()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, record);
        QCOMPARE(BackupSalvage::isRecordText(text), record);
    }

    // A row whose text is not a record (damaged where SQLite does not look) is never published:
    // it is logged and stays in the unreadable copy; every record around it goes out once.
    void rowsThatAreNotRecordsStayInTheCopy_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("readable file") << "none";
        QTest::newRow("damaged page as well") << "page";
        QTest::newRow("damaged header as well") << "header";
    }
    void rowsThatAreNotRecordsStayInTheCopy()
    {
        QFETCH(QString, damage);
        const QString name = QStringLiteral("texts.db3");
        const QString file = path(name);
        // Removes texts.db3 and any earlier copies, so the one-copy check holds for each row.
        for (const QString& old : QDir(dir.path()).entryList({name + QStringLiteral("*")}))
            QVERIFY(QFile::remove(path(old)));
        QStringList texts = largeBackupTexts();
        QVERIFY(BackupFixture::write(file, texts));
        // Rows 3 and 400 damaged in place: a NUL byte, and a text cut short.
        sqlite(file, QStringLiteral("UPDATE messages SET STR = CAST(X'7B22736571223A00337D' AS TEXT) WHERE ID = 3;"
                                    "UPDATE messages SET STR = '{\"seq\":400,\"pad\":\"00' WHERE ID = 400;"));
        // Rows 100 to 109 were confirmed: their bytes may stay in the file, they must not come back.
        sqlite(file, QStringLiteral("PRAGMA secure_delete = OFF; DELETE FROM messages WHERE ID BETWEEN 100 AND 109;"));
        {
            // With secure_delete off, the bytes of row 105 are still in the file. A salvage that
            // read them would bring back a confirmed record, and the test must show it does not.
            QFile raw(file);
            QVERIFY(raw.open(QIODevice::ReadOnly));
            QVERIFY(raw.readAll().contains("{\"seq\":105,"));
        }
        // Expected records are removed from the back first: index 399 (row 400), then indexes 99
        // to 108 (rows 100 to 109), then index 2 (row 3). Each earlier index therefore still
        // points at the same row.
        QStringList records = texts;
        records.removeAt(399);
        records.erase(records.begin() + 99, records.begin() + 109);
        records.removeAt(2);
        QSet<QString> expected(records.begin(), records.end());
        if (damage == QLatin1String("page")) {
            QVERIFY(BackupFixture::overwritePages(file, {8}));
            // With a page overwritten, only rows that SQLite can still read are expected.
            expected &= BackupFixture::readableTexts(file, kDamagedRows);
        } else if (damage == QLatin1String("header")) {
            QVERIFY(BackupFixture::overwriteHead(file, 100));
        }
        // More than 300 records must be expected, so the set comparisons below test something.
        QVERIFY(expected.size() > kDamagedRows / 2);

        // The log size before this queue starts, so only lines written from here on are searched.
        const int logBefore = int(QFileInfo(path(QStringLiteral("link.log"))).size());
        auto q = makeQueue(name, true, false);
        // Record checking must be on before init, so it is switched on between construction and
        // init().
        q->set_check_records(true);
        q->init();
        const QStringList got = drain(*q);
        QVERIFY2(q->isEmpty(), "the backup never ran empty");
        const QSet<QString> delivered(got.begin(), got.end());
        QCOMPARE(got.size(), delivered.size());
        QCOMPARE(delivered - expected, QSet<QString>());
        QCOMPARE(expected - delivered, QSet<QString>());

        const QStringList aside = QDir(dir.path()).entryList({name + QStringLiteral(".unreadable-*")});
        QCOMPARE(aside.size(), 1);
        // Only the undamaged file guarantees the copy can be read with the tool and the two rows
        // found.
        if (damage == QLatin1String("none")) {
            // Both rows are in the copy as they were, and the log names them.
            QCOMPARE(rows(path(aside.first()), QStringLiteral("SELECT ID, hex(STR) FROM messages WHERE ID IN (3, 400) ORDER BY ID")),
                     QStringList({"3|7B22736571223A00337D", "400|" + QString::fromLatin1(QByteArray("{\"seq\":400,\"pad\":\"00").toHex().toUpper())}));
            QFile log(path(QStringLiteral("link.log")));
            QVERIFY(log.open(QIODevice::ReadOnly));
            // Skips lines earlier tests wrote to the shared link.log.
            log.seek(logBefore);
            const QByteArray lines = log.readAll();
            // The log line gives the byte length and the leading bytes in hex. The whole
            // 3000-character tail is printed if it fails.
            QVERIFY2(lines.contains("Backup row id = 3 is not a record (10 bytes, first 7b 22 73 65 71 22 3a 00 33 7d)"),
                     lines.right(3000).constData());
            QVERIFY(lines.contains("Backup row id = 400 is not a record (20 bytes, first "));
        }
    }

    // Failures that do not mean damage keep the file where it is and the records in memory.
    void otherFailuresKeepTheFile_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("file locked by another connection") << "locked";
        QTest::newRow("id already in the file") << "duplicate";
    }
    void otherFailuresKeepTheFile()
    {
        QFETCH(QString, failure);
        const QString name = QStringLiteral("healthy.db3");
        const QString file = path(name);
        for (const QString& old : QDir(dir.path()).entryList({name + QStringLiteral("*")}))
            QVERIFY(QFile::remove(path(old)));
        auto q = makeQueue(name, true);
        q->set_start_to_save(true);
        // A second QtSql connection to the same file, outside the queue.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(file);
        QVERIFY(other.open());
        QSqlQuery hold(other);
        if (failure == QLatin1String("locked")) {
            // An exclusive transaction locks the file, so the queue's write fails without the file
            // being damaged.
            QVERIFY(hold.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        } else {
            // Takes the id the queue will give its next record, so its insert hits the primary
            // key.
            QVERIFY(hold.exec(QStringLiteral("INSERT INTO messages VALUES(%1, 0, '2024-04-30 10:00:00.000', 'other')")
                                  .arg(jstring_point::peek_id_counter())));
        }
        QVERIFY(q->enqueue("kept"));
        clock.advance(kAge);
        q->saveMain();
        // The failed save leaves the record in memory.
        QCOMPARE(q->size(), 1);
        if (failure == QLatin1String("locked"))
            QVERIFY(hold.exec(QStringLiteral("ROLLBACK")));
        hold.finish();
        other.close();
        // The connection handle is released first; removeDatabase expects no QSqlDatabase object
        // still in use.
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
        // Neither failure may set the file aside as unreadable.
        QVERIFY(QDir(dir.path()).entryList({name + QStringLiteral(".unreadable-*")}).isEmpty());
        QVERIFY(q->backup_open());
        if (failure == QLatin1String("locked")) {
            // With the lock gone, the same record now saves.
            q->saveMain();
            QCOMPARE(q->size(), 0);
            QCOMPARE(rows(file, QStringLiteral("SELECT STR FROM messages")), QStringList({"kept"}));
        } else {
            // The row that took the id stays.
            QCOMPARE(rows(file, QStringLiteral("SELECT STR FROM messages")), QStringList({"other"}));
        }
    }

    // Start-up checks of an existing backup file.
    void startup_data()
    {
        QTest::addColumn<bool>("saveToDisk");
        QTest::addColumn<int>("sizeMiB");    // file size reached by rows deleted afterwards
        QTest::addColumn<int>("rowsKept");
        QTest::addColumn<qint64>("freeSpace");
        QTest::addColumn<int>("rowsAfter");  // -1: the old file was deleted (a new one may exist)
        QTest::addColumn<QString>("event");

        // 10 GiB of free space, so only the last row runs short of space.
        const qint64 plenty = qint64(10) << 30;
        // 5 MiB with no rows stays as it is and writes no event; at 20 MiB an empty file is
        // deleted.
        QTest::newRow("5 MiB without rows is kept unchecked") << true << 5 << 0 << plenty << 0 << "";
        QTest::newRow("20 MiB without rows is deleted") << true << 20 << 0 << plenty << -1 << "Empty backup file has deleted";
        QTest::newRow("20 MiB with rows is kept") << true << 20 << 3 << plenty << 3 << "Backup has 3 messages on start";
        QTest::newRow("backup off deletes it") << false << 1 << 3 << plenty << -1
                                               << "Backup functionality disabled, all messages will be deleted";
        // Free space one byte under the minimum.
        QTest::newRow("full disk deletes it") << true << 1 << 3 << messque::kMinFreeSpace - 1 << -1
                                              << "No space on disk to save new messages, all messages will be deleted";
    }
    void startup()
    {
        QFETCH(bool, saveToDisk);
        QFETCH(int, sizeMiB);
        QFETCH(int, rowsKept);
        QFETCH(qint64, freeSpace);
        QFETCH(int, rowsAfter);
        QFETCH(QString, event);

        const QString file = path(QStringLiteral("start.db3"));
        QFile::remove(file);
        // A fresh event log, so this row sees only its own lines.
        QFile::remove(QStringLiteral("bsevent.log"));
        // The filler blobs grow the file to sizeMiB MiB and are then deleted. SQLite does not
        // shrink the file without a vacuum, so a large file with few rows remains.
        sqlite(file, QStringLiteral(
            "CREATE TABLE messages (ID int PRIMARY KEY, STATE int, DT datetime, STR text);"
            "CREATE TABLE filler (b blob);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
            "INSERT INTO filler SELECT randomblob(1048576) FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < %2) "
            "INSERT INTO messages SELECT i, 0, '2024-04-30 10:00:00.000', 'r' || i FROM n;"
            "DELETE FROM filler;")
            .arg(sizeMiB).arg(qMax(rowsKept, 0)));
        // With rowsKept 0, the CTE still inserts one row, since it starts at 1 before testing i <
        // 0, so the messages are cleared here.
        if (rowsKept == 0)
            sqlite(file, QStringLiteral("DELETE FROM messages;"));
        // Checks that the fixture really reached the intended size.
        QVERIFY(QFileInfo(file).size() >= qint64(sizeMiB) << 20);

        messque::set_free_space_probe([freeSpace] { return freeSpace; });
        const int alarmsBefore = noSpaceAlarms();
        auto q = makeQueue(QStringLiteral("start.db3"), saveToDisk);
        // Deleting a backup at start is always an alarm (code 10), whatever the reason.
        QCOMPARE(noSpaceAlarms() - alarmsBefore, rowsAfter < 0 && event != QLatin1String("Empty backup file has deleted") ? 1 : 0);
        if (rowsAfter < 0) {
            // Deleted means the file is gone or has been replaced by a smaller new one.
            QVERIFY(!QFile::exists(file)
                    || QFileInfo(file).size() < (qint64(sizeMiB) << 20));
        } else {
            QCOMPARE(rows(file, QStringLiteral("SELECT count(*) FROM messages")).value(0).toInt(), rowsAfter);
        }
        const QStringList events = eventLines();
        if (event.isEmpty()) {
            QVERIFY2(events.isEmpty(), qPrintable(events.join('\n')));
        } else {
            QCOMPARE(events.size(), 1);
            // The event text follows a colon and four spaces at the end of the line.
            QVERIFY2(events.first().endsWith(QStringLiteral(":    ") + event), qPrintable(events.first()));
        }
    }

    // The id counter starts above the largest id of every backup and never goes down.
    void idCounterAboveEveryBackup_data()
    {
        QTest::addColumn<bool>("bigFirst");
        QTest::newRow("500 then 10") << true;
        QTest::newRow("10 then 500") << false;
    }
    void idCounterAboveEveryBackup()
    {
        QFETCH(bool, bigFirst);
        const QString a = path(QStringLiteral("ids-a.db3"));
        const QString b = path(QStringLiteral("ids-b.db3"));
        QFile::remove(a);
        QFile::remove(b);
        const QString table = QStringLiteral(
            "CREATE TABLE messages (ID int PRIMARY KEY, STATE int, DT datetime, STR text);");
        // File a holds ID 500 and file b holds ID 10.
        sqlite(a, table + QStringLiteral("INSERT INTO messages VALUES(500,0,'2024-04-30 10:00:00.000','x');"));
        sqlite(b, table + QStringLiteral("INSERT INTO messages VALUES(10,0,'2024-04-30 10:00:00.000','y');"));
        // Both orders are run, so the counter cannot simply follow the last file opened.
        auto first = makeQueue(bigFirst ? QStringLiteral("ids-a.db3") : QStringLiteral("ids-b.db3"), true);
        auto second = makeQueue(bigFirst ? QStringLiteral("ids-b.db3") : QStringLiteral("ids-a.db3"), true);
        // The counter is shared by every queue; whichever file opens first, it ends above 500.
        QVERIFY(jstring_point::peek_id_counter() >= 501);
        // Both queues save a fresh record: no insert collides with a row already there.
        for (messque* q : {first.get(), second.get()}) {
            q->set_start_to_save(true);
            QVERIFY(q->enqueue("new"));
        }
        // Both new records are old enough and saved, and neither insert meets an ID already in its
        // file.
        clock.advance(kAge);
        first->saveMain();
        second->saveMain();
        QCOMPARE(first->size(), 0);
        QCOMPARE(second->size(), 0);
        QCOMPARE(rows(a, QStringLiteral("SELECT count(*) FROM messages")), QStringList({"2"}));
        QCOMPARE(rows(b, QStringLiteral("SELECT count(*) FROM messages")), QStringList({"2"}));
    }

    // Orderly shutdown: everything not yet confirmed reaches the file and comes back.
    void shutdownSave()
    {
        const QString file = path(QStringLiteral("shutdown.db3"));
        QFile::remove(file);
        {
            auto q = makeQueue(QStringLiteral("shutdown.db3"), true);
            for (const char* t : {"a", "b", "c"})
                QVERIFY(q->enqueue(t));
            // a stays in flight without a confirm; the shutdown save must include it.
            QCOMPARE(q->pop_for_publish(4), QByteArray("a")); // in flight, never confirmed
            // All three records go to the file, the one in flight included.
            QCOMPARE(q->save_all(), 3);
            QCOMPARE(q->size(), 0);
        }
        // Every row is saved as waiting (0), in arrival order.
        QCOMPARE(rows(file, QStringLiteral("SELECT STATE, STR FROM messages ORDER BY ID")),
                 QStringList({"0|a", "0|b", "0|c"}));
        auto q = makeQueue(QStringLiteral("shutdown.db3"), true);
        QVERIFY(!q->isEmpty());
        // A new queue restores all three.
        QCOMPARE(q->size(), 3);

        auto off = makeQueue(QStringLiteral("off.db3"), false);
        QVERIFY(off->enqueue("x"));
        // With saving off, the shutdown save writes nothing and creates no file.
        QCOMPARE(off->save_all(), 0);
        QVERIFY(!QFile::exists(path(QStringLiteral("off.db3"))));
    }

    // A full disk found while writing: every configured backup goes, the station is asked to
    // stop, the write is skipped and so is the shutdown save.
    void diskGuard()
    {
        QFile::remove(path(QStringLiteral("guard-a.db3")));
        QFile::remove(path(QStringLiteral("guard-b.db3")));
        auto a = makeQueue(QStringLiteral("guard-a.db3"), true);
        auto b = makeQueue(QStringLiteral("guard-b.db3"), true);
        a->set_start_to_save(true);
        b->set_start_to_save(true);
        // b's backup file already exists before any write.
        QVERIFY(QFile::exists(path(QStringLiteral("guard-b.db3"))));

        runner->clear();
        bool full = false;
        // The probe reports 10 GiB until full is set, then 1024 bytes.
        messque::set_free_space_probe([&full] { return full ? qint64(1024) : qint64(10) << 30; });
        for (int i = 0; i < 1000; ++i)
            QVERIFY(a->enqueue(QByteArray::number(i)));
        clock.advance(kAge);
        a->saveMain(); // 1000 writes: no check yet
        // All 1000 rows reach the file, and neither the guard nor the runner has acted.
        QCOMPARE(rows(path(QStringLiteral("guard-a.db3")), QStringLiteral("SELECT count(*) FROM messages")),
                 QStringList({"1000"}));
        QVERIFY(!messque::stopped_by_disk_guard());
        QVERIFY(runner->calls().isEmpty());

        full = true;
        const int alarmsBefore = noSpaceAlarms();
        QVERIFY(a->enqueue("one more"));
        clock.advance(kAge);
        // Both files are gone afterwards, including b's, which never wrote.
        a->saveMain(); // the 1001st write finds the disk full
        QVERIFY(messque::stopped_by_disk_guard());
        QVERIFY(!QFile::exists(path(QStringLiteral("guard-a.db3"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("guard-b.db3"))));
        QVERIFY(eventLines().last().endsWith(
            QStringLiteral("No space on disk to save new messages, all messages will be deleted")));
        // Exactly one new no-space alarm.
        QCOMPARE(noSpaceAlarms() - alarmsBefore, 1);
        // The recording runner got exactly one command line, so no real process is touched.
        QCOMPARE(runner->commandLines(), QStringList({"sudo killall TOLVAR"}));
        // The command is given a 30000 ms timeout.
        QCOMPARE(runner->calls().first().timeoutMs, 30000);
        QCOMPARE(a->size(), 1); // the write it could not do was skipped, not half done
        // After the guard, the shutdown save writes nothing and recreates no file.
        QCOMPARE(a->save_all(), 0);
        QVERIFY(!QFile::exists(path(QStringLiteral("guard-a.db3"))));
    }
};

// Runs the tests without a GUI application object. The .moc include below is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_messque)
#include "tst_messque.moc"
