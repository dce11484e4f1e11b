// "file" in a temporary folder: whole-file writes that never lose the target, reads of regular
// files only, and the Base64 bodies that are accepted or refused.
#include "FakeCommandContext.h"
#include "FileCommandHandler.h"
#include "errlog.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <sys/stat.h>

namespace {
// Runs one request through a fresh handler and returns the reply's object, which is empty if the
// reply is not an object.
QJsonObject run(FakeCommandContext& ctx, const QJsonObject& request)
{
    return FileCommandHandler(ctx).exec(request).object();
}

// Builds a write request whose body is the Base64 of content. Base64 is plain ASCII, so the
// Latin-1 conversion keeps it intact.
QJsonObject writeRequest(const QString& name, const QByteArray& content)
{
    return QJsonObject{{"cmd", "write"}, {"filename", name}, {"body", QString::fromLatin1(content.toBase64())}};
}

// A file that cannot be opened reads as "<missing>", so a comparison fails visibly instead of
// matching an empty file.
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Opens with truncation so the file holds exactly content, whatever it held before.
void put(const QString& path, const QByteArray& content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}


// Mask over Qt's owner, group and other permission bits. It leaves out the user bits, which Qt
// reports for the running user rather than as part of the file's mode.
const int kOwnerGroupOther = 0x7077;
} // namespace

class TestFileCommand : public QObject {
    Q_OBJECT
private slots:
    void newFile();
    void existingFileKeepsItsMode();
    void symlinkedTargetUpdatedThroughTheLink();
    void failuresLeaveTheTarget_data();
    void failuresLeaveTheTarget();
    void base64Bodies_data();
    void base64Bodies();
    void read_data();
    void read();
    void namesCutByTheSystemRefused_data();
    void namesCutByTheSystemRefused();
    void namesLoggedAsGiven_data();
    void namesLoggedAsGiven();
    void pathsKeptInsideTheFileRoot_data();
    void pathsKeptInsideTheFileRoot();
};

void TestFileCommand::newFile()
{
    FakeCommandContext ctx;
    const QString name = ctx.path("new.bin");
    // The explicit length 4 keeps everything after the leading NUL byte; the literal alone would
    // stop at it.
    QCOMPARE(run(ctx, writeRequest(name, QByteArray("\x00\x01zz", 4))), (QJsonObject{{"result", true}}));
    QCOMPARE(contentOf(name), QByteArray("\x00\x01zz", 4));
    // umask can only be read by setting it, so it is set to 0 and the old value is restored at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(name).constData(), &st), 0);
    // A new file gets 0666 reduced by the umask, for example 0644 under a umask of 022.
    QCOMPARE(int(st.st_mode & 0777), int(0666 & ~mask));
    // The event text says "is written" while the station log says "has written"; both strings are
    // matched exactly.
    const QString text = QString("File %1 is written, size=4").arg(name);
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_WRITE_FILE), QStringList{text});
    // The alarm text is expected in bsevent.log in the context's folder as well.
    QVERIFY(contentOf(ctx.path("bsevent.log")).contains(text.toUtf8()));
    QVERIFY(ctx.logText().contains(QString(" File %1 has written, size=4\n").arg(name).toUtf8()));
}

void TestFileCommand::existingFileKeepsItsMode()
{
    FakeCommandContext ctx;
    QDir().mkpath(ctx.path("data"));
    const QString name = ctx.path("data/secret.conf");
    // The old content is longer than the new, so a write that did not truncate would leave "new
    // content that is longer" instead of "new".
    put(name, "old content that is longer");
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
    // Owner read and write only, 0600. The write must keep this mode rather than give the file a
    // fresh one.
    QVERIFY(QFile::setPermissions(name, mode));
    QCOMPARE(run(ctx, writeRequest(name, "new")), (QJsonObject{{"result", true}}));
    QCOMPARE(contentOf(name), QByteArray("new"));
    QCOMPARE(int(QFile::permissions(name)) & kOwnerGroupOther, int(mode) & kOwnerGroupOther);
    // Nothing left beside it, and no event for a replaced file.
    QCOMPARE(QDir(ctx.path("data")).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"secret.conf"});
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_WRITE_FILE).isEmpty());
    // A replaced file is logged with " exists".
    QVERIFY(ctx.logText().contains(QString(" File %1 exists\n").arg(name).toUtf8()));
}

void TestFileCommand::symlinkedTargetUpdatedThroughTheLink()
{
    FakeCommandContext ctx;
    QDir().mkpath(ctx.path("real"));
    put(ctx.path("real/target.txt"), "before");
    QVERIFY(QFile::link(ctx.path("real/target.txt"), ctx.path("link.txt")));
    QCOMPARE(run(ctx, writeRequest(ctx.path("link.txt"), "after")), (QJsonObject{{"result", true}}));
    // The link must stay a link. Replacing it with a regular file would still give "after" through
    // link.txt, but it would fail here and leave real/target.txt at "before".
    QVERIFY(QFileInfo(ctx.path("link.txt")).isSymLink());
    QCOMPARE(contentOf(ctx.path("real/target.txt")), QByteArray("after"));
}

void TestFileCommand::failuresLeaveTheTarget_data()
{
    // Each row names a path under the context folder and patches the standard write request: keys
    // in extra replace values, and keys in without are removed.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("extra"); // replaced keys
    QTest::addColumn<QStringList>("without"); // removed keys
    QTest::newRow("missing folder") << "nowhere/file.txt" << QJsonObject() << QStringList();
    // plain.txt is a regular file, so nothing can be created beneath it.
    QTest::newRow("parent is a file") << "plain.txt/file.txt" << QJsonObject() << QStringList();
    QTest::newRow("target is a folder") << "folder" << QJsonObject() << QStringList();
    QTest::newRow("no body") << "plain.txt" << QJsonObject() << QStringList{"body"};
    QTest::newRow("no filename") << "plain.txt" << QJsonObject() << QStringList{"filename"};
    QTest::newRow("body not Base64") << "plain.txt" << QJsonObject{{"body", "bm90!YmFzZTY0"}} << QStringList();
    // Five characters: the one left after a group of four carries only six bits, which is not a
    // whole byte.
    QTest::newRow("body length 1 mod 4") << "plain.txt" << QJsonObject{{"body", "QUJDR"}} << QStringList();
    // Padding may only end the body; data after "==" is refused.
    QTest::newRow("padding inside") << "plain.txt" << QJsonObject{{"body", "QQ==QUJD"}} << QStringList();
    QTest::newRow("unknown cmd") << "plain.txt" << QJsonObject{{"cmd", "append"}} << QStringList();
}

void TestFileCommand::failuresLeaveTheTarget()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, extra);
    QFETCH(QStringList, without);
    FakeCommandContext ctx;
    // Both entries exist in every row, so the checks below cover them whatever the row names.
    put(ctx.path("plain.txt"), "keep me");
    QVERIFY(QDir().mkpath(ctx.path("folder")));
    QJsonObject request = writeRequest(ctx.path(name), "new");
    for (auto it = extra.begin(); it != extra.end(); ++it)
        request.insert(it.key(), it.value());
    for (const QString& key : without)
        request.remove(key);
    // The snapshot includes hidden entries, so a temporary file left by the failed write would
    // make the lists differ.
    const QStringList before = QDir(ctx.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(run(ctx, request), (QJsonObject{{"result", false}}));
    QCOMPARE(contentOf(ctx.path("plain.txt")), QByteArray("keep me"));
    QVERIFY(QFileInfo(ctx.path("folder")).isDir());
    QStringList after = QDir(ctx.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // station.log is dropped from both lists because the run may create or extend it; any other
    // difference is a leftover of the write.
    after.removeAll("station.log");
    QStringList expected = before;
    expected.removeAll("station.log");
    QCOMPARE(after, expected);
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_WRITE_FILE).isEmpty());
}

void TestFileCommand::base64Bodies_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("content");
    // Padding is optional, and CR, LF, space and tab are skipped anywhere in the body.
    QTest::newRow("padded") << "QUJDRA==" << QByteArray("ABCD");
    QTest::newRow("unpadded") << "QUJDRA" << QByteArray("ABCD");
    QTest::newRow("line-wrapped") << "QUJD\r\nREVG\n R0g=\t" << QByteArray("ABCDEFGH");
    // An empty body is accepted and creates an empty file.
    QTest::newRow("empty") << "" << QByteArray();
}

void TestFileCommand::base64Bodies()
{
    QFETCH(QString, body);
    QFETCH(QByteArray, content);
    FakeCommandContext ctx;
    const QString name = ctx.path("b.txt");
    QCOMPARE(run(ctx, QJsonObject{{"cmd", "write"}, {"filename", name}, {"body", body}}), (QJsonObject{{"result", true}}));
    QCOMPARE(contentOf(name), content);
}

void TestFileCommand::read_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("content");
    // Binary content with a NUL byte in the middle, hence the explicit length.
    QTest::newRow("file") << "data.bin" << true << QByteArray("\xff\x00\x10", 3);
    QTest::newRow("empty file") << "empty" << true << QByteArray();
    QTest::newRow("missing") << "absent" << false << QByteArray();
    QTest::newRow("folder") << "folder" << false << QByteArray();
    QTest::newRow("fifo") << "fifo" << false << QByteArray();
    // Absolute names are used as given; this character device must be refused like the fifo and
    // the folder.
    QTest::newRow("/dev/zero") << "/dev/zero" << false << QByteArray();
    // 16 MiB, 16777216 bytes, is accepted, and one byte more is refused.
    QTest::newRow("16 MiB") << "16MiB" << true << QByteArray(16 * 1024 * 1024, '\0');
    // The reply would hold the file as Base64, about 2.3 times its size.
    QTest::newRow("16 MiB + 1: refused") << "16MiB+1" << false << QByteArray();
}

void TestFileCommand::read()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    QFETCH(QByteArray, content);
    FakeCommandContext ctx;
    put(ctx.path("data.bin"), QByteArray("\xff\x00\x10", 3));
    put(ctx.path("empty"), QByteArray());
    QVERIFY(QDir().mkpath(ctx.path("folder")));
    // A read from this fifo would wait for a writer, so the fifo row can only finish if the
    // handler refuses it.
    QCOMPARE(::mkfifo(QFile::encodeName(ctx.path("fifo")).constData(), 0600), 0);
    // The parity of the size picks the name: 16777217 is odd and goes to "16MiB+1". resize fills
    // both files with zero bytes.
    for (qint64 size : {qint64(16 * 1024 * 1024), qint64(16 * 1024 * 1024 + 1)}) {
        QFile big(ctx.path(size % 2 ? "16MiB+1" : "16MiB"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(size));
    }
    // Names starting with '/' are used as they are; all others are placed in the context's folder.
    const QString path = name.startsWith('/') ? name : ctx.path(name);
    const QJsonObject reply = run(ctx, QJsonObject{{"cmd", "read"}, {"filename", path}});
    if (!ok) {
        QCOMPARE(reply, (QJsonObject{{"result", false}}));
        QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_READ_FILE).isEmpty());
        // Only the oversize row has its reason checked, with both the size and the limit in bytes.
        if (name == "16MiB+1")
            QVERIFY2(ctx.logText().contains(QString(" File %1 not read: 16777217 bytes, more than 16777216\n").arg(path).toUtf8()),
                     ctx.logText().constData());
        return;
    }
    // A successful read echoes the filename and returns the content as Base64. An empty file gives
    // an empty body string.
    QCOMPARE(reply, (QJsonObject{{"result", true}, {"filename", path}, {"body", QString::fromLatin1(content.toBase64())}}));
    QCOMPARE(FakeCommandContext::alarmTexts(errlog::EVENT_READ_FILE), QStringList{QString("File %1 read, size=%2").arg(path).arg(content.size())});
}

// The system takes a name up to its first NUL byte: "a\0b" would act on "a" and say true. A
// line end would split the log line naming the file.
void TestFileCommand::namesCutByTheSystemRefused_data()
{
    // Each row gives the command, the characters appended to the name "a", and how the log line
    // must show them.
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("shown"); // the tail in the log line
    for (const char* cmd : {"write", "read"}) {
        // Control characters appear as \x and two upper-case hex digits, for example \x0A for a
        // line feed.
        QTest::addRow("%s, NUL byte", cmd) << cmd << QString(QChar(0)) + "b" << "\\x00b";
        QTest::addRow("%s, NUL byte at the end", cmd) << cmd << QString(QChar(0)) << "\\x00";
        QTest::addRow("%s, line feed", cmd) << cmd << "\nb" << "\\x0Ab";
        QTest::addRow("%s, carriage return", cmd) << cmd << "\r" << "\\x0D";
    }
}

void TestFileCommand::namesCutByTheSystemRefused()
{
    QFETCH(QString, cmd);
    QFETCH(QString, tail);
    QFETCH(QString, shown);
    FakeCommandContext ctx;
    put(ctx.path("a"), "keep me");
    // Relative to the context's folder, the working directory: short enough to be logged whole.
    const QString name = "a" + tail;
    const QJsonObject request = cmd == "write" ? writeRequest(name, "new") : QJsonObject{{"cmd", "read"}, {"filename", name}};
    const QStringList before = QDir(ctx.dir.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(run(ctx, request), (QJsonObject{{"result", false}}));
    // A name cut at the NUL byte would have acted on "a". After a write it must still hold "keep
    // me".
    QCOMPARE(contentOf(ctx.path("a")), QByteArray("keep me"));
    QStringList after = QDir(ctx.dir.path()).entryList(QDir::Files | QDir::Hidden);
    after.removeAll("station.log");
    QStringList expected = before;
    expected.removeAll("station.log");
    QCOMPARE(after, expected);
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_READ_FILE).isEmpty());
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_WRITE_FILE).isEmpty());
    const QByteArray log = ctx.logText();
    QVERIFY2(log.contains(QString(" File a%1 not %2: the name holds a NUL byte or a line end\n")
                              .arg(shown, cmd == "write" ? "written" : "read")
                              .toUtf8()),
             log.constData());
    // Neither a raw NUL nor a carriage return from the name may reach the log.
    QVERIFY(!log.contains('\0') && !log.contains('\r'));
    // A line feed in the name would start a log line with "b", so no line may begin with it.
    for (const QByteArray& line : log.split('\n'))
        QVERIFY2(line.isEmpty() || line.at(0) != 'b', log.constData());
}

// A name the system takes is logged as it came, its control characters as \xHH: an escape
// sequence in it reaches no terminal that follows the log, and "%2" in it is no placeholder.
void TestFileCommand::namesLoggedAsGiven_data()
{
    QTest::addColumn<QString>("leaf");
    QTest::addColumn<QString>("shown");
    // ASCII control characters appear as \xHH in upper case, for example ESC as \x1B and DEL as
    // \x7F.
    QTest::newRow("escape sequence") << "a\x1b[2Jb" << "a\\x1B[2Jb";
    QTest::newRow("tab and DEL") << "a\tb\x7f" << "a\\x09b\\x7F";
    QTest::newRow("C1 control and line separator")
        << QString("a") + QChar(0x9B) + "[2J" + QChar(0x2028) + "b" << "a\\u009B[2J\\u2028b";
    // The % signs are logged unchanged and are never filled in as arguments.
    QTest::newRow("placeholders") << "a%2%1b" << "a%2%1b";
}

void TestFileCommand::namesLoggedAsGiven()
{
    QFETCH(QString, leaf);
    QFETCH(QString, shown);
    FakeCommandContext ctx;
    const QString name = ctx.path(leaf);
    // The first write creates the file with 3 bytes and the second replaces it with 4. The log
    // should therefore hold both the "has written" and the " exists" line, and the read should
    // report size 4.
    QCOMPARE(run(ctx, writeRequest(name, "abc")), (QJsonObject{{"result", true}}));
    QCOMPARE(run(ctx, writeRequest(name, "abcd")), (QJsonObject{{"result", true}}));
    QCOMPARE(run(ctx, QJsonObject{{"cmd", "read"}, {"filename", name}}).value("result"), QJsonValue(true));
    // The expected logged path is built like the real one, with the escaped leaf in place of the
    // raw one.
    const QString logged = ctx.path(shown);
    const QByteArray log = ctx.logText();
    for (const QString& line : {QString(" File %1 has written, size=3\n"), QString(" File %1 exists\n"),
                                QString(" File %1 was readed, size=4\n")})
        QVERIFY2(log.contains(line.arg(logged).toUtf8()), log.constData());
    // "\xc2\x9b" and "\xe2\x80\xa8" are the UTF-8 forms of U+009B and U+2028, the raw characters
    // that must not appear.
    QVERIFY2(!log.contains('\x1b') && !log.contains('\t') && !log.contains('\x7f') && !log.contains("\xc2\x9b")
                 && !log.contains("\xe2\x80\xa8"),
             log.constData());
    // The event log keeps the name as it came, placeholders included.
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_WRITE_FILE).contains(QString("File %1 is written, size=3").arg(name)));
    QVERIFY(FakeCommandContext::alarmTexts(errlog::EVENT_READ_FILE).contains(QString("File %1 read, size=4").arg(name)));
}

// The simulator's "file" commands: every name lands inside its folder, whatever it says.
void TestFileCommand::pathsKeptInsideTheFileRoot_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("inside"); // where it lands under the root; empty: refused
    // A leading slash counts from the root: "/etc/hostname" lands at sim-root/etc/hostname.
    QTest::newRow("/etc/hostname") << "/etc/hostname" << "etc/hostname";
    QTest::newRow("x") << "x" << "x";
    // "../x" would resolve to the context's own x, which holds "outside", one level above
    // sim-root.
    QTest::newRow("../x") << "../x" << "";
    QTest::newRow("a/../../x") << "a/../../x" << "";
    // A ".." that stays inside the root is resolved, so a/../x becomes x.
    QTest::newRow("a/../x") << "a/../x" << "x";
    QTest::newRow("//etc/./hostname") << "//etc/./hostname" << "etc/hostname";
    // The leading slash does not reset the count: the ".." still climbs out of the root.
    QTest::newRow("/../etc/hostname") << "/../etc/hostname" << "";
}

void TestFileCommand::pathsKeptInsideTheFileRoot()
{
    QFETCH(QString, name);
    QFETCH(QString, inside);
    FakeCommandContext ctx;
    // Every name in this test is expected to resolve under sim-root. Its etc and a folders exist
    // so that the rows naming them can resolve.
    ctx.paths.fileRoot = ctx.path("sim-root");
    QVERIFY(QDir().mkpath(ctx.path("sim-root/etc")));
    QVERIFY(QDir().mkpath(ctx.path("sim-root/a")));
    put(ctx.path("x"), "outside");
    // Only rows that land inside get a "before" file, so a successful read can come only from the
    // mapped path.
    if (!inside.isEmpty())
        put(ctx.path("sim-root/" + inside), "before");

    // Read first: a name that escaped would show another file here before anything is written.
    const QJsonObject reply = run(ctx, QJsonObject{{"cmd", "read"}, {"filename", name}});
    if (inside.isEmpty()) {
        QCOMPARE(reply, (QJsonObject{{"result", false}}));
        // A refused name must be refused for writing too, and x outside the root must keep its
        // content.
        QCOMPARE(run(ctx, writeRequest(name, "written")), (QJsonObject{{"result", false}}));
        QCOMPARE(contentOf(ctx.path("x")), QByteArray("outside"));
        QVERIFY2(ctx.logText().contains("the name leaves " + ctx.path("sim-root").toUtf8()), ctx.logText().constData());
        // The root still holds only the two prepared folders, so the refused write created nothing
        // inside it.
        QCOMPARE(QDir(ctx.path("sim-root")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"a", "etc"}));
        return;
    }
    // The reply names the file as it was requested, not as mapped under the root.
    QCOMPARE(reply, (QJsonObject{{"result", true}, {"filename", name}, {"body", QString::fromLatin1(QByteArray("before").toBase64())}}));
    QCOMPARE(run(ctx, writeRequest(name, "written")), (QJsonObject{{"result", true}}));
    QCOMPARE(contentOf(ctx.path("sim-root/" + inside)), QByteArray("written"));
    QCOMPARE(contentOf(ctx.path("x")), QByteArray("outside"));
}

QTEST_GUILESS_MAIN(TestFileCommand)
#include "tst_file_command.moc"
