// The time-service file editors and the "ntpconfig" and "gpsconfig" commands on ntp.conf
// fixtures in a temporary folder.
#include "FakeCommandContext.h"
#include "GPSConfigCommandHandler.h"
#include "NTPConfigCommandHandler.h"
#include "confeditor.h"
#include "errlog.h"
#include "ntp_sysconf.h"

#include <QDir>
#include <QJsonDocument>
#include <QtTest>

#include <functional>

using Operation = std::function<bool(ntp_sysconf&)>;
// Registers the std::function alias so that QTest data columns can carry an edit as a value.
// Without it, addColumn<Operation> and QFETCH(Operation, ...) in edits_data and edits do not
// compile.
Q_DECLARE_METATYPE(Operation)

namespace {
// Fixture covering many line shapes: an active pool line, a commented pool line with a trailing "#
// backup" note, a line with two leading #s, a pool line that starts with a blank, and a commented
// external server block under its header. It has no GPS lines and ends with a line end, so exact
// round trips can be compared against it.
const QByteArray kConf = "# /etc/ntp.conf\n"
                         "driftfile /var/lib/ntp/ntp.drift\n"
                         "\n"
                         "# pool: <http://www.pool.ntp.org/join.html>\n"
                         "pool 0.debian.pool.ntp.org iburst\n"
                         "#pool 1.debian.pool.ntp.org iburst # backup\n"
                         "##server 2.debian.pool.ntp.org\n"
                         " pool 3.debian.pool.ntp.org\n"
                         "\n"
                         "# External NTP server:\n"
                         "#server 10.0.0.1 iburst\n"
                         "\n"
                         "restrict -4 default kod notrap nomodify nopeer noquery limited\n";

// The GPS blocks that gps_on(true) is expected to add. They are two header-server-fudge groups
// separated by an empty line. With the empty separator the edit puts in front of them, this makes
// the "eight lines" of the edits row.
const QByteArray kGpsLines = "# GPS Serial data reference (NTP0)\n"
                             "server 127.127.28.0 minpoll 4 maxpoll 4\n"
                             "fudge 127.127.28.0  refid GPS\n"
                             "\n"
                             "# GPS PPS reference (NTP1)\n"
                             "server 127.127.28.1 minpoll 4 maxpoll 4 prefer\n"
                             "fudge 127.127.28.1 refid PPS\n";

// Builds a request or expected reply from literal JSON. Text that does not parse yields an empty
// object rather than an error, so a typo here makes a comparison fail instead of the test
// aborting.
QJsonObject obj(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

// Writes the fixture where the context's editors will look for ntp.conf, replacing any earlier
// content. Tests call it again between commands to imitate a hand edit.
void putConf(FakeCommandContext& ctx, const QByteArray& text)
{
    // The context's temporary folder need not contain the ntp.conf directory yet, so the folder is
    // created first.
    QDir().mkpath(QFileInfo(ctx.paths.ntpConf).absolutePath());
    QFile f(ctx.paths.ntpConf);
    // QVERIFY returns only from this helper on failure. The failure is still recorded, but the
    // caller's test goes on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The QFile closes when the helper returns, so the bytes are on disk before any editor reads
    // the file.
    f.write(text);
}

// Returns a marker instead of an empty array when the file is absent. This lets the tests tell
// "never written" apart from "written empty".
QByteArray conf(FakeCommandContext& ctx)
{
    return QFile::exists(ctx.paths.ntpConf) ? FakeCommandContext::fileText(ctx.paths.ntpConf) : QByteArray("<missing>");
}

// Takes the text by value, so fixture constants stay untouched. QByteArray::replace changes every
// occurrence, not just the first.
QByteArray replaced(QByteArray text, const QByteArray& from, const QByteArray& to)
{
    return text.replace(from, to);
}
} // namespace

class TestNtpCommands : public QObject {
    Q_OBJECT
private slots:
    void blocks();
    void blockExtents_data();
    void blockExtents();
    void gpsClockSeen_data();
    void gpsClockSeen();
    void edits_data();
    void edits();
    void gpsOnTwiceLeavesOneCopy();
    void failedReadWritesNothing();
    void handEditBetweenCommandsKept();
    void ntpconfigGet();
    void ntpconfigSet_data();
    void ntpconfigSet();
    void ntpconfigSetOrder();
    void ntpconfigServerTextLimit_data();
    void ntpconfigServerTextLimit();
    void gpsconfig();
};

// confeditor blocks on a file that has no final line end. With -1, a block runs from the first
// line containing the key up to the next empty line. With 5, it covers that many lines: "key one",
// "", "b", "last key", "x".
void TestNtpCommands::blocks()
{
    FakeCommandContext ctx;
    putConf(ctx, "a\nkey one\n\nb\nlast key\nx\ny");
    confeditor editor(ctx.paths.ntpConf);
    QVERIFY(editor.load());
    QCOMPARE(editor.get_block("key", -1).size(), 1);
    QCOMPARE(editor.get_block("key", 5).size(), 5);
    QCOMPARE(editor.get_block("absent", -1).size(), 0);
    // Removing "key one" also takes the empty line that ends it, which is why "b" is then at index
    // 1. The remaining lines are a, b, last key, x, y.
    QVERIFY(editor.remove_block("key", -1));
    QCOMPARE(editor.index_of(confeditor::conf_line("b")), 1);
    // A last block without an empty line: removal runs to the end and says so.
    QVERIFY(!editor.remove_block("last key", -1));
    // "last key", "x" and "y" went to the end of the file, leaving "a" and "b".
    QCOMPARE(editor.lines().size(), 2);
    // A key that matches nothing reports false and leaves the lines as they are.
    QVERIFY(!editor.remove_block("absent", 1));
    QVERIFY(editor.flush());
    // The flushed text keeps the source's lack of a final line end.
    QCOMPARE(conf(ctx), QByteArray("a\nb"));
}

// Each row gives a file, the block that get_block finds for a key, what remove_block reports, and
// the file flushed after the removal.
void TestNtpCommands::blockExtents_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("block");  // get_block(key, -1)
    QTest::addColumn<bool>("removed");       // remove_block(key, -1)
    QTest::addColumn<QByteArray>("after");   // flushed after the removal
    QTest::newRow("key right before an empty line") << QByteArray("a\nkey\n\nb\n") << "key" << QStringList{"key"} << true
                                                    << QByteArray("a\nb\n");
    // The key is matched anywhere in a line, so the comment line above, which contains "key: ", is
    // the first match. Removing that block and its empty line leaves the real "key: y" block in
    // place.
    QTest::newRow("key in a comment further up found first")
        << QByteArray("# the key: below\nx\n\nkey: y\nz\n") << "key: " << QStringList{"# the key: below", "x"} << true
        << QByteArray("key: y\nz\n");
    // The empty line before the block stays, so "a" plus that empty line flush as "a\n". The
    // removal reports false because it ran into the end of the file.
    QTest::newRow("last block without an empty line") << QByteArray("a\n\nkey\nb") << "key" << QStringList{"key", "b"} << false
                                                      << QByteArray("a\n");
    // Nothing found, so the file is flushed unchanged, including its final line end.
    QTest::newRow("absent key") << QByteArray("a\n\nb\n") << "key" << QStringList() << false << QByteArray("a\n\nb\n");
}

void TestNtpCommands::blockExtents()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QStringList, block);
    QFETCH(bool, removed);
    QFETCH(QByteArray, after);
    FakeCommandContext ctx;
    putConf(ctx, file);
    confeditor editor(ctx.paths.ntpConf);
    QVERIFY(editor.load());
    QStringList bodies;
    // Compares only the line bodies, so the row data can be written as plain strings.
    for (const confeditor::conf_line& line : editor.get_block(key, -1))
        bodies << line._body;
    QCOMPARE(bodies, block);
    QCOMPARE(editor.remove_block(key, -1), removed);
    QVERIFY(editor.flush());
    QCOMPARE(conf(ctx), after);
}

// is_gps_on depends only on the first line naming the GPS reference clock. If that line is
// commented, a later active copy does not count. A leading blank does not make a line a comment.
void TestNtpCommands::gpsClockSeen_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("on");
    QTest::newRow("active") << QByteArray("server 127.127.28.0 minpoll 4\n") << true;
    QTest::newRow("first one commented") << QByteArray("#server 127.127.28.0\nserver 127.127.28.0\n") << false;
    QTest::newRow("blank before it: not a comment") << QByteArray(" server 127.127.28.0\n") << true;
    QTest::newRow("none") << kConf << false;
}

void TestNtpCommands::gpsClockSeen()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, on);
    FakeCommandContext ctx;
    putConf(ctx, file);
    QCOMPARE(ctx.ntp_editor().is_gps_on(), on);
    // The query must leave the file byte for byte as written.
    QCOMPARE(conf(ctx), file);
}

// Each row runs one ntp_sysconf edit on a fresh file, then checks its return value and the exact
// bytes left on disk.
void TestNtpCommands::edits_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("after");
    // No GPS lines to remove, yet the file is rewritten. Comments, empty lines and the blank-led
    // pool line must survive unchanged.
    QTest::newRow("gps off without GPS lines: exact round trip")
        << kConf << Operation([](ntp_sysconf& n) { return n.gps_on(false); }) << true << kConf;
    QTest::newRow("no final line end kept") << QByteArray("server 1.2.3.4\n\n# pool: x\npool a")
                                            << Operation([](ntp_sysconf& n) { return n.gps_on(false); }) << true
                                            << QByteArray("server 1.2.3.4\n\n# pool: x\npool a");
    // An empty line separates the existing text from the appended GPS blocks.
    QTest::newRow("gps on appends the eight lines")
        << kConf << Operation([](ntp_sysconf& n) { return n.gps_on(true); }) << true << kConf + "\n" + kGpsLines;
    // The GPS header and its server line go, while "restrict y" after them stays, even though no
    // empty line ends the block.
    QTest::newRow("last GPS block without an empty line, following lines kept")
        << QByteArray("driftfile x\n# GPS PPS reference (NTP1)\nserver 127.127.28.1 prefer\nrestrict y\n")
        << Operation([](ntp_sysconf& n) { return n.gps_on(false); }) << true << QByteArray("driftfile x\nrestrict y\n");
    // Only lines after the pool header lose their leading #s, including both of "##server". The "#
    // backup" note at the end of a line stays, and the header itself stays commented.
    QTest::newRow("pool on: leading #s only, note kept")
        << kConf << Operation([](ntp_sysconf& n) { return n.pool_on(true); }) << true
        << replaced(replaced(kConf, "#pool 1.debian.pool.ntp.org iburst # backup", "pool 1.debian.pool.ntp.org iburst # backup"),
                    "##server 2.debian", "server 2.debian");
    // Only the pool line that starts at the first column gets a #. The blank-led one and the lines
    // already commented are left alone.
    QTest::newRow("pool off: a line starting with a blank untouched")
        << kConf << Operation([](ntp_sysconf& n) { return n.pool_on(false); }) << true
        << replaced(kConf, "\npool 0.debian", "\n#pool 0.debian");
    // Without a "pool:" header line there is nothing to switch, so the call fails and writes
    // nothing.
    QTest::newRow("pool on without a pool: line") << QByteArray("server a\n") << Operation([](ntp_sysconf& n) { return n.pool_on(true); })
                                                   << false << QByteArray("server a\n");
    // The "# External NTP server:" header stays a comment while the server line under it is
    // uncommented.
    QTest::newRow("server on never uncomments the header")
        << kConf << Operation([](ntp_sysconf& n) { return n.server_on(true); }) << true
        << replaced(kConf, "#server 10.0.0.1", "server 10.0.0.1");
    QTest::newRow("server on without a block") << QByteArray("pool a\n") << Operation([](ntp_sysconf& n) { return n.server_on(true); })
                                               << false << QByteArray("pool a\n");
    // An empty text only comments out the server lines and keeps the block where it was. The
    // second replace is a no-op that gives the expected text.
    QTest::newRow("set_server empty: server lines commented, kept")
        << replaced(kConf, "#server 10.0.0.1", "server 10.0.0.1") << Operation([](ntp_sysconf& n) { return n.set_server(""); }) << true
        << replaced(kConf, "#server 10.0.0.1", "#server 10.0.0.1");
    // Blanks and tabs around the text are dropped. The old block, with its empty line, is removed,
    // and a new header-and-line block is appended after an empty line.
    QTest::newRow("set_server text: trimmed, block moved to the end")
        << kConf << Operation([](ntp_sysconf& n) { return n.set_server("  server 10.9.9.9 iburst \t"); }) << true
        << replaced(kConf, "# External NTP server:\n#server 10.0.0.1 iburst\n\n", "")
               + "\n# External NTP server:\nserver 10.9.9.9 iburst\n";
    // A line break would add a second directive to ntp.conf, so the text is refused and the file
    // stays unchanged.
    QTest::newRow("set_server with a line break refused")
        << kConf << Operation([](ntp_sysconf& n) { return n.set_server("server 1.1.1.1\nrestrict default"); }) << false << kConf;
}

void TestNtpCommands::edits()
{
    QFETCH(QByteArray, before);
    QFETCH(Operation, operation);
    QFETCH(bool, result);
    QFETCH(QByteArray, after);
    FakeCommandContext ctx;
    putConf(ctx, before);
    // ntp_editor() is called once per row on a fresh context, so no edit carries over between
    // rows.
    QCOMPARE(operation(ctx.ntp_editor()), result);
    QCOMPARE(conf(ctx), after);
}

// Turning GPS on a second time must not add a second copy. Turning it off must restore kConf
// exactly, including removing the empty separator line.
void TestNtpCommands::gpsOnTwiceLeavesOneCopy()
{
    FakeCommandContext ctx;
    putConf(ctx, kConf);
    QVERIFY(ctx.ntp_editor().gps_on(true));
    const QByteArray once = conf(ctx);
    QVERIFY(ctx.ntp_editor().gps_on(true));
    QCOMPARE(conf(ctx), once);
    QCOMPARE(conf(ctx).count("# GPS Serial data reference"), 1);
    QVERIFY(ctx.ntp_editor().is_gps_on());
    QVERIFY(ctx.ntp_editor().gps_on(false));
    QCOMPARE(conf(ctx), kConf);
}

// No fixture is written: each edit must fail, and none of them may create the file.
void TestNtpCommands::failedReadWritesNothing()
{
    FakeCommandContext ctx;
    ntp_sysconf& ntp = ctx.ntp_editor();
    QVERIFY(!ntp.gps_on(true));
    QVERIFY(!ntp.set_server("server 1.2.3.4"));
    QVERIFY(!ntp.server_on(false));
    QVERIFY(!ntp.is_pool_on());
    QCOMPARE(conf(ctx), QByteArray("<missing>"));
}

// A line added by hand after the first command must survive the second command and still be at the
// end of the file.
void TestNtpCommands::handEditBetweenCommandsKept()
{
    FakeCommandContext ctx;
    putConf(ctx, kConf);
    QVERIFY(ctx.ntp_editor().gps_on(true));
    putConf(ctx, conf(ctx) + "tos minsane 2\n");
    QVERIFY(ctx.ntp_editor().pool_on(false));
    QVERIFY(conf(ctx).endsWith("tos minsane 2\n"));
    QVERIFY(conf(ctx).contains(kGpsLines));
}

// "get" reports the three switches. server_str appears only when the server line is active, as the
// first reply, which lacks the key, shows.
void TestNtpCommands::ntpconfigGet()
{
    FakeCommandContext ctx;
    putConf(ctx, kConf);
    QCOMPARE(NTPConfigCommandHandler(ctx).exec(obj(R"({"cmd":"get"})")).object(),
             obj(R"({"result":true,"gps":false,"pool":true,"server":false})"));
    putConf(ctx, replaced(kConf, "#server 10.0.0.1", "server 10.0.0.1") + kGpsLines);
    QCOMPARE(NTPConfigCommandHandler(ctx).exec(obj(R"({"cmd":"get"})")).object(),
             obj(R"({"result":true,"gps":true,"pool":true,"server":true,"server_str":"server 10.0.0.1 iburst"})"));
    // Reading the settings issues no external command, so there is no restart.
    QVERIFY(ctx.recorder.calls().isEmpty());
}

// records lists the EVENT_CONF_CHANGED texts expected after the request. An empty list means
// nothing was recorded.
void TestNtpCommands::ntpconfigSet_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("records");
    // A "set" with no fields changes nothing and records nothing, but still counts as success.
    QTest::newRow("only cmd: restart") << kConf << QByteArray(R"({"cmd":"set"})") << true << QStringList();
    // server on fails when there is no external block. The failure is recorded and the result is
    // false.
    QTest::newRow("server on without an external block")
        << QByteArray("pool a\n") << QByteArray(R"({"cmd":"set","server":true})") << false
        << QStringList{"Base station parameters change error: ntp_server_on"};
    QTest::newRow("pool off") << kConf << QByteArray(R"({"cmd":"set","pool":false})") << true
                              << QStringList{"Base station parameters changed: ntp_pool_off"};
    // The server text carries a control character, code 7. The refusal record quotes the text as
    // received, raw character included.
    QTest::newRow("refused server text")
        << kConf << QByteArray(R"({"cmd":"set","server_str":"server a\u0007"})") << false
        << QStringList{QString("Base station parameters change error: ntp_set_server to server a") + QChar(7)};
    // The command name is matched case-sensitively, so "SET" is unknown. There is no record and no
    // restart.
    QTest::newRow("unknown cmd") << kConf << QByteArray(R"({"cmd":"SET"})") << false << QStringList();
}

void TestNtpCommands::ntpconfigSet()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, request);
    QFETCH(bool, result);
    QFETCH(QStringList, records);
    FakeCommandContext ctx;
    putConf(ctx, file);
    // The reply carries nothing but "result", whether the request succeeded or failed.
    QCOMPARE(NTPConfigCommandHandler(ctx).exec(obj(request)).object(), (QJsonObject{{"result", result}}));
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_CONF_CHANGED), records);
    // The service is restarted for every "set", even a failed one, and never for an unknown
    // command.
    const QStringList restart = obj(request).value("cmd") == "set" ? QStringList{"sudo /etc/init.d/ntp restart"} : QStringList();
    QCOMPARE(ctx.recorder.commandLines(), restart);
    // The event log keeps a record as it came; the station log writes its control characters
    // as \xHH (a server name comes from the broker).
    for (const QString& record : records) {
        // bsevent.log holds the record unchanged, control character and all.
        QVERIFY(FakeCommandContext::fileText(ctx.path("bsevent.log")).contains(record.toUtf8()));
        QString shown = record;
        shown.replace(QChar(7), QLatin1String("\\x07"));
        QVERIFY2(ctx.logText().contains(shown.toUtf8() + '\n'), ctx.logText().constData());
    }
    // No raw code-7 byte may reach the station log at all.
    QVERIFY(!ctx.logText().contains('\x07'));
}

void TestNtpCommands::ntpconfigSetOrder()
{
    FakeCommandContext ctx;
    putConf(ctx, kConf);
    // Pool, GPS, the server text, then the server switch: the new block ends up switched off.
    QCOMPARE(NTPConfigCommandHandler(ctx)
                 .exec(obj(R"({"cmd":"set","server":false,"server_str":"server 10.2.2.2","gps":true,"pool":false})"))
                 .object(),
             obj(R"({"result":true})"));
    const QByteArray text = conf(ctx);
    // The active pool line at the start of a line was commented out.
    QVERIFY(text.contains("\n#pool 0.debian.pool.ntp.org iburst\n"));
    // The GPS blocks were added before the server text moved its block to the end of the file.
    QVERIFY(text.indexOf("# GPS Serial") < text.indexOf("# External NTP server:"));
    // The switch ran after the new server line was written, so the new line ends up commented.
    QVERIFY2(text.endsWith("# External NTP server:\n#server 10.2.2.2\n"), text.constData());
    // The records come out newest first: the server switch, which ran last, is at index 0.
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_CONF_CHANGED),
             (QStringList{"Base station parameters changed: ntp_server_off", "Base station parameters changed: ntp_set_server to server 10.2.2.2",
                          "Base station parameters changed: gps_ntp_on", "Base station parameters changed: ntp_pool_off"}));
}

// A server text goes into ntp.conf: longer than 255 characters is refused before anything is
// changed or restarted, like a wrong value.
void TestNtpCommands::ntpconfigServerTextLimit_data()
{
    // The length counts the whole text, including the 7 characters of "server ".
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("255 characters") << 255 << true;
    QTest::newRow("256 characters") << 256 << false;
    // A text of one MiB checks that the refusal does not copy the value into the log.
    QTest::newRow("1 MiB") << (1 << 20) << false;
}

void TestNtpCommands::ntpconfigServerTextLimit()
{
    QFETCH(int, length);
    QFETCH(bool, accepted);
    FakeCommandContext ctx;
    putConf(ctx, kConf);
    // Pads with 'a' so the whole text is exactly length characters. For 255 that is "server " plus
    // 248 'a's.
    const QString server = "server " + QString(length - 7, 'a');
    // The request also switches the pool off. A refused text must stop that change too, since the
    // file must still equal kConf.
    const QJsonObject request{{"cmd", "set"}, {"pool", false}, {"server_str", server}};
    QCOMPARE(NTPConfigCommandHandler(ctx).exec(request).object(), (QJsonObject{{"result", accepted}}));
    if (accepted) {
        // When accepted, the new server block ends the file.
        QVERIFY(conf(ctx).endsWith("# External NTP server:\n" + server.toUtf8() + "\n"));
        QCOMPARE(ctx.recorder.commandLines(), QStringList{"sudo /etc/init.d/ntp restart"});
        return;
    }
    QCOMPARE(conf(ctx), kConf);
    // After a refusal nothing was run, so there was no restart either.
    QVERIFY(ctx.recorder.calls().isEmpty());
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_CONF_CHANGED).isEmpty());
    const QByteArray log = ctx.logText();
    // The log line names the offending length, not the text.
    QVERIFY2(log.contains(QString(" NTP settings refused: \"server_str\" must be a string of at most 255 characters, not %1\n").arg(length).toUtf8()),
             log.constData());
    // The log stays small, so the 1 MiB value was not written into it.
    QVERIFY(log.size() < 1000);
}

// The gpsconfig commands: ntp_on and ntp_off edit the GPS blocks and restart the service, get_gps
// reports the context's coordinates and the file's GPS state, and any other command fails.
void TestNtpCommands::gpsconfig()
{
    FakeCommandContext ctx;
    putConf(ctx, kConf);
    QCOMPARE(GPSConfigCommandHandler(ctx).exec(obj(R"({"cmd":"ntp_on"})")).object(), obj(R"({"result":true})"));
    QVERIFY(conf(ctx).contains(kGpsLines));
    QCOMPARE(ctx.recorder.commandLines(), QStringList{"sudo /etc/init.d/ntp restart"});
    // With no coordinates set in the context, get_gps reports zeros, with result false.
    QCOMPARE(GPSConfigCommandHandler(ctx).exec(obj(R"({"cmd":"get_gps"})")).object(),
             obj(R"({"result":false,"latitude":0,"longitude":0,"ntp":true})"));
    // Only the coordinates reported by the next get_gps change. The reply's result stays false.
    ctx.coords = qMakePair(55.75, 37.61);
    QCOMPARE(GPSConfigCommandHandler(ctx).exec(obj(R"({"cmd":"ntp_off"})")).object(), obj(R"({"result":true})"));
    // ntp_off restores the fixture exactly.
    QCOMPARE(conf(ctx), kConf);
    QCOMPARE(GPSConfigCommandHandler(ctx).exec(obj(R"({"cmd":"get_gps"})")).object(),
             obj(R"({"result":false,"latitude":55.75,"longitude":37.61,"ntp":false})"));
    // Newest first, as in ntpconfig. These texts end with a trailing space.
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_CONF_CHANGED),
             (QStringList{"Base station parameters changed: gps_ntp_off ", "Base station parameters changed: gps_ntp_on "}));
    // A file that cannot be read: the error text, and the restart all the same.
    QVERIFY(QFile::remove(ctx.paths.ntpConf));
    QCOMPARE(GPSConfigCommandHandler(ctx).exec(obj(R"({"cmd":"ntp_on"})")).object(), obj(R"({"result":false})"));
    // The error record is the newest one.
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_CONF_CHANGED).value(0), QString("Base station parameters change error: gps_ntp_on "));
    // One restart for each of the three ntp_on/ntp_off calls, the failed one included.
    QCOMPARE(ctx.recorder.commandLines().size(), 3);
    // An unknown command fails without touching the file.
    QCOMPARE(GPSConfigCommandHandler(ctx).exec(obj(R"({"cmd":"reboot"})")).object(), obj(R"({"result":false})"));
}

QTEST_GUILESS_MAIN(TestNtpCommands)
#include "tst_ntp_commands.moc"
