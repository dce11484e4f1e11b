// "hb" and "timeconfig" on a fake station: the broker watchdog, and the clock command only when
// the server's time is ahead (or, for "set_utc", a plausible time).
#include "FakeCommandContext.h"
#include "HBCommandHandler.h"
#include "TimeConfigCommandHandler.h"
#include "errlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {
// The heartbeat rows compare their s_time with this value. 1700000005 is five seconds ahead and
// should set the clock; 1700000000 and 1699999000 should not.
const qint64 kNow = 1700000000; // the fake station's clock

// Qt gives an invalid or non-object text a null document, and its object() is empty, so a
// malformed literal reaches the handler as {} instead of failing here.
QJsonObject obj(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}


} // namespace

class TestClockCommands : public QObject {
    Q_OBJECT
private slots:
    void hbSetsOnlyAClockThatIsBehind_data();
    void hbSetsOnlyAClockThatIsBehind();
    void hbRearmsTheWatchdogOnThePrimaryLink();
    void setUtc_data();
    void setUtc();
    void getUtcAndOthers();
};

void TestClockCommands::hbSetsOnlyAClockThatIsBehind_data()
{
    // Columns: the heartbeat body, the station's time-sync switch, whether the context allows
    // clock commands, and the exact command lines expected. An empty list means nothing may run.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("maySetClock");
    QTest::addColumn<QStringList>("commands");
    QTest::newRow("server 5 s ahead") << QByteArray(R"({"s_time":1700000005})") << true << true
                                      << QStringList{"sudo date +%s -s @1700000005"};
    QTest::newRow("same second") << QByteArray(R"({"s_time":1700000000})") << true << true << QStringList();
    QTest::newRow("server behind") << QByteArray(R"({"s_time":1699999000})") << true << true << QStringList();
    QTest::newRow("sync off") << QByteArray(R"({"s_time":1700000005})") << false << true << QStringList();
    QTest::newRow("no s_time") << QByteArray(R"({})") << true << true << QStringList();
    QTest::newRow("s_time a text") << QByteArray(R"({"s_time":"1700000005"})") << true << true << QStringList();
    // 1e300 is valid JSON but lies far past any date the clock can take, so it must produce no
    // command.
    QTest::newRow("s_time beyond year 9999") << QByteArray(R"({"s_time":1e300})") << true << true << QStringList();
    QTest::newRow("ahead, no command rights") << QByteArray(R"({"s_time":1700000005})") << true << false << QStringList();
}

void TestClockCommands::hbSetsOnlyAClockThatIsBehind()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, sync);
    QFETCH(bool, maySetClock);
    QFETCH(QStringList, commands);
    FakeCommandContext ctx;
    ctx.clock = QDateTime::fromSecsSinceEpoch(kNow);
    ctx.timeSync = sync;
    ctx.maySetClock = maySetClock;
    // The heartbeat returns an empty document, so its effects are checked only through the
    // recorded command lines and the log.
    const QJsonDocument reply = HBCommandHandler(ctx).exec(obj(request));
    QVERIFY(reply.isEmpty());
    QCOMPARE(ctx.recorder.commandLines(), commands);
    // This log line is expected in every row, even those without a usable s_time.
    QVERIFY(ctx.logText().contains(" HB received from server with DT:"));
    if (!commands.isEmpty())
        QVERIFY(ctx.logText().contains(" Run: sudo date +%s -s @1700000005\n"));
}

void TestClockCommands::hbRearmsTheWatchdogOnThePrimaryLink()
{
    FakeCommandContext ctx;
    ctx.addLink(0, true, true, true, false);
    ctx.addLink(1, false, false, true, false);
    // Two heartbeats in a row: if each one connected the timeout again, the single timeout below
    // would log two reconnects.
    HBCommandHandler(ctx).exec(obj(R"({"s_time":0})"));
    HBCommandHandler(ctx).exec(obj(R"({"s_time":0})"));
    // After the heartbeats the watchdog is armed at 300000 ms, five minutes.
    QCOMPARE(ctx.receiveTimer.interval(), 300000);
    QVERIFY(ctx.receiveTimer.isActive());

    // One timeout reconnects the primary link once, however many heartbeats came before.
    ctx.receiveTimer.setSingleShot(true);
    // A 10 ms single shot makes the watchdog fire now instead of after five minutes. QTRY polls
    // the link log for up to ten seconds.
    ctx.receiveTimer.start(10);
    const QString linkLog = ctx.path("link.log");
    QTRY_VERIFY_WITH_TIMEOUT(FakeCommandContext::fileText(linkLog).contains(" Reconnect"), 10000);
    // Every reconnect of the timeout is written in that one emission. The link's own retry after
    // its refused attempt (a " Reconnect" right after " Disconnected") may follow on a busy
    // machine, once its retry guard has run out: that one is not the timeout's.
    const QList<QByteArray> lines = FakeCommandContext::fileText(linkLog).split('\n');
    int byTimeout = 0;
    // Example: a " Reconnect" line straight after a " Disconnected" line is not counted, while one
    // after any other line counts one.
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].endsWith(" Reconnect") && !(i > 0 && lines[i - 1].endsWith(" Disconnected")))
            ++byTimeout;
    QCOMPARE(byTimeout, 1);
}

void TestClockCommands::setUtc_data()
{
    // Integer times at 2020-01-01 or later are accepted, including 2200000000, past the signed
    // 32-bit range of seconds. A missing value, zero, a 2019 time, a fraction, a string and 1e300
    // are refused.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("commands");
    QTest::newRow("valid") << QByteArray(R"({"cmd":"set_utc","timestamp":1700000123})") << QStringList{"sudo date +%s -s @1700000123"};
    QTest::newRow("2020-01-01") << QByteArray(R"({"cmd":"set_utc","timestamp":1577836800})") << QStringList{"sudo date +%s -s @1577836800"};
    QTest::newRow("after 2038") << QByteArray(R"({"cmd":"set_utc","timestamp":2200000000})") << QStringList{"sudo date +%s -s @2200000000"};
    QTest::newRow("no timestamp") << QByteArray(R"({"cmd":"set_utc"})") << QStringList();
    QTest::newRow("zero") << QByteArray(R"({"cmd":"set_utc","timestamp":0})") << QStringList();
    QTest::newRow("2019") << QByteArray(R"({"cmd":"set_utc","timestamp":1546300800})") << QStringList();
    QTest::newRow("fraction") << QByteArray(R"({"cmd":"set_utc","timestamp":1700000123.5})") << QStringList();
    QTest::newRow("text") << QByteArray(R"({"cmd":"set_utc","timestamp":"1700000123"})") << QStringList();
    QTest::newRow("huge") << QByteArray(R"({"cmd":"set_utc","timestamp":1e300})") << QStringList();
}

void TestClockCommands::setUtc()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, commands);
    FakeCommandContext ctx;
    // Held starts keep the date command pending until completeStart, so the test can inspect the
    // state between the reply and the end of the clock set.
    ctx.recorder.setHoldStarts(true);
    const QJsonObject reply = TimeConfigCommandHandler(ctx).exec(obj(request)).object();
    // The reply is result true exactly when a command line is expected, and it comes before that
    // command has finished.
    QCOMPARE(reply, (QJsonObject{{"result", !commands.isEmpty()}}));
    QCOMPARE(ctx.recorder.commandLines(), commands);
    const QString text = "System time is syncronized remotely";
    // No remote-sync alarm yet: refused rows never raise one, and accepted rows raise it only
    // after completion.
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_TIME_SYNC_REMOTE).isEmpty());
    if (commands.isEmpty()) {
        QVERIFY(ctx.logText().contains("Clock not set"));
        return;
    }
    // The clock set is given 10000 ms, ten seconds, to finish.
    QCOMPARE(ctx.recorder.calls().first().timeoutMs, 10000);
    // The alarm and the log line follow the end of the clock set.
    QVERIFY(!ctx.logText().contains(" Finished\n"));
    // Completing the held start is what should produce the alarm, the bsevent.log entry and the
    // Finished line checked next.
    QVERIFY(ctx.recorder.completeStart(HostCommandResult{true, 0, false, ""}));
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_TIME_SYNC_REMOTE), QStringList{text});
    QVERIFY(FakeCommandContext::fileText(ctx.path("bsevent.log")).contains(text.toUtf8()));
    QVERIFY(ctx.logText().contains(" Finished\n"));
}

void TestClockCommands::getUtcAndOthers()
{
    FakeCommandContext ctx;
    ctx.clock = QDateTime::fromSecsSinceEpoch(kNow);
    // get_utc answers with the context clock in whole seconds, here 1700000000.
    QCOMPARE(TimeConfigCommandHandler(ctx).exec(obj(R"({"cmd":"get_utc"})")).object(), (QJsonObject{{"result", true}, {"timestamp", kNow}}));
    // Command names are matched case-sensitively: GET_UTC gets result false, and so does a request
    // with no cmd.
    QCOMPARE(TimeConfigCommandHandler(ctx).exec(obj(R"({"cmd":"GET_UTC"})")).object(), (QJsonObject{{"result", false}}));
    QCOMPARE(TimeConfigCommandHandler(ctx).exec(obj(R"({})")).object(), (QJsonObject{{"result", false}}));
    // None of the three requests may start a host command.
    QVERIFY(ctx.recorder.calls().isEmpty());
}

QTEST_GUILESS_MAIN(TestClockCommands)
#include "tst_clock_commands.moc"
