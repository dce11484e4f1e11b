// The README's walkthrough ("The same by hand, for the QORM example"), taken from README.md as it
// stands and fed to bash on standard input, as `bash < file` or a paste without bracketed paste
// gives it: every line runs, the station answers SIGTERM with exit code 0 and the private broker
// is stopped at the end. A command in it that read standard input (the broker's command-line
// tool does) would swallow the lines after its own, and leave the broker running.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString kSourceDir = QStringLiteral(TOLVAR_SOURCE_DIR);
const QString kBinaryDir = QStringLiteral(TOLVAR_BINARY_DIR);
const QByteArray kEnd("walkthrough ran to its end");

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lines of the first ```sh block after the paragraph that introduces it.
QByteArray walkthroughBlock()
{
    const QByteArray readme = readFile(kSourceDir + QStringLiteral("/README.md"));
    const int intro = readme.indexOf("The same by hand, for the QORM example");
    if (intro < 0)
        return {};
    const int open = readme.indexOf("\n```sh\n", intro);
    if (open < 0)
        return {};
    const int from = open + int(qstrlen("\n```sh\n"));
    const int close = readme.indexOf("\n```", from);
    return close < 0 ? QByteArray() : readme.mid(from, close - from + 1);
}

// KEY=VALUE of the broker's env file.
QString envValue(const QByteArray& env, const char* key)
{
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QLatin1String(key)), QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(env)).captured(1).trimmed();
}

// A process the broker script started for the broker in dir, and not yet ended (a zombie has
// ended: its parent may be an init that is slow to reap).
bool brokerProcessLives(const QString& pid, const QString& dir)
{
    if (pid.isEmpty())
        return false;
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int paren = stat.lastIndexOf(')');
    if (paren < 0 || stat.mid(paren + 2, 1) == "Z")
        return false;
    return readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0').contains("TOLVAR_RABBITMQ_DIR=" + dir.toUtf8());
}
} // namespace

class TestReadmeWalkthrough : public QObject {
    Q_OBJECT
private slots:
    void runsToItsEndFromStandardInput();
    void cleanup();

private:
    QString brokerDir() const;
    QTemporaryDir tmp_;
};

QString TestReadmeWalkthrough::brokerDir() const
{
    QDirIterator it(tmp_.path(), {QStringLiteral("rabbitmq.conf")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).absolutePath() : QString();
}

void TestReadmeWalkthrough::runsToItsEndFromStandardInput()
{
    QVERIFY(tmp_.isValid());
    const QString sim = kBinaryDir + QStringLiteral("/src/app/tolvar-sim");
    QVERIFY2(QFile::exists(sim), "tolvar-sim is not built");
    QByteArray block = walkthroughBlock();
    QVERIFY2(!block.isEmpty(), "no walkthrough block in README.md");
    // The block runs the release build's simulator; this test runs the build it belongs to.
    const QByteArray release("$R/build/release/");
    QVERIFY2(block.contains(release + "src/app/tolvar-sim"), block.constData());
    block.replace(release, kBinaryDir.toUtf8() + '/');
    block += "echo \"" + kEnd + "\"\n";

    QProcess bash;
    bash.setWorkingDirectory(kSourceDir);
    bash.setProcessChannelMode(QProcess::MergedChannels);
    // Its mktemp -d makes the station's folder in this test's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp_.path());
    bash.setProcessEnvironment(env);
    bash.start(QStringLiteral("bash"), QStringList());
    QVERIFY(bash.waitForStarted(30000));
    QCOMPARE(bash.write(block), qint64(block.size()));
    bash.closeWriteChannel();
    // Its own waits are bounded: the broker's start (four minutes at most on a loaded machine),
    // two minutes for the first record, two for the station's stop, the broker's stop.
    const bool finished = bash.waitForFinished(12 * 60 * 1000);
    if (!finished) {
        bash.kill();
        bash.waitForFinished(10000);
    }
    const QByteArray out = bash.readAll();
    QVERIFY2(finished, out.right(4000).constData());
    QCOMPARE(bash.exitStatus(), QProcess::NormalExit);
    QVERIFY2(out.contains("\"msg_type\": \"msg_vexa_d\""), out.right(4000).constData()); // the first record
    QVERIFY2(out.contains("\nexit 0\n"), out.right(4000).constData());
    QVERIFY2(out.endsWith(kEnd + '\n'), out.right(4000).constData());

    const QString dir = brokerDir();
    QVERIFY2(!dir.isEmpty(), "the walkthrough started no broker in its folder");
    // A stopped broker's description is kept as env.stopped.
    QVERIFY2(!QFile::exists(dir + QStringLiteral("/env")), "the broker was not stopped");
    const QByteArray brokerEnv = readFile(dir + QStringLiteral("/env.stopped"));
    for (const char* key : {"BEAM_PID", "EPMD_PID"}) {
        const QString pid = envValue(brokerEnv, key);
        QVERIFY2(!pid.isEmpty(), key);
        QVERIFY2(!brokerProcessLives(pid, dir), qPrintable(QStringLiteral("%1 %2 still runs").arg(QLatin1String(key), pid)));
    }
}

// Whatever happened, no broker of this test outlives it.
void TestReadmeWalkthrough::cleanup()
{
    const QString dir = brokerDir();
    if (dir.isEmpty() || !QFile::exists(dir + QStringLiteral("/env")))
        return;
    QProcess stop;
    stop.setProcessChannelMode(QProcess::ForwardedChannels);
    stop.start(kSourceDir + QStringLiteral("/scripts/rabbitmq"), {QStringLiteral("stop"), dir});
    if (stop.waitForStarted(10000) && !stop.waitForFinished(180000)) {
        stop.kill();
        stop.waitForFinished(10000);
    }
}

QTEST_GUILESS_MAIN(TestReadmeWalkthrough)
#include "tst_readme_walkthrough.moc"
