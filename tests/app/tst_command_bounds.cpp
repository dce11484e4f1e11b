// What commands leave behind on a station: request texts of 40 MiB in the station log, standard
// output, the event log, the alarm log and the INI file; credentials at their bound; the memory of
// commands waiting behind a slow one; the memory of a message-log query naming a million modems.
#include "BrokerInput.h"
#include "LogLines.h"
#include "ProcessMemory.h"
#include "RecordingHostCommandRunner.h"
#include "StoredCredential.h"
#include "TOLVA.h"
#include "errlog.h"
#include "meslog.h"
#include "message_point.h"
#include "rabbit_man.h"

#include "../foundation/StreamCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {
// Nothing listens there: links stay down, and nothing a test does reaches a broker.
const char* const kNoBroker = "amqp://guest:guest@127.0.0.1:1/";
const int kBig = 40 * 1024 * 1024;
const qint64 kGrowthKb = 10;
// The environment variable that turns the test program into one memory row's measurement.
const char kMemoryRow[] = "TOLVAR_COMMAND_BOUNDS_ROW";
// The line of figures a measuring child prints among the station's own lines.
const char kFigures[] = "FIGURES ";

// A station without a board in dir (its working directory while it lives): links, commands and
// logs only.
struct Station {
    explicit Station(const QString& dir, bool holdStarts = false) : dir_(dir)
    {
        previous_ = QDir::currentPath();
        // The alarm log and the event log are written to the working directory.
        QDir::setCurrent(dir);
        QFile ini(path("station.ini"));
        ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
        ini.write(QStringLiteral("[BASE_STATION]\nBS_TYPE=TCPBS_TYPE\nQORM=false\nBS_ID=1234\nLOG_FILE_PATH=station.log\nR_LOGIN=%1\n")
                      .arg(QLatin1String(kNoBroker))
                      .toUtf8());
        ini.close();
        runner->setHoldStarts(holdStarts);
        StationPlatform platform;
        platform.runner = runner;
        platform.serverAddress = QHostAddress::LocalHost;
        platform.spectrumPort = 0;
        platform.gatewayPort = 0;
        platform.paths = SystemPaths::under(dir);
        tolva = std::make_unique<TOLVA>(path("station.ini"), platform);
    }
    ~Station()
    {
        tolva.reset();
        QDir::setCurrent(previous_);
    }

    QString path(const char* name) const { return QDir(dir_).filePath(QLatin1String(name)); }
    QByteArray file(const char* name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Bytes of a file and of the journal files SQLite keeps beside it.
    qint64 size(const char* name) const
    {
        qint64 n = 0;
        for (const char* suffix : {"", "-journal", "-wal"})
            n += QFileInfo(path(name) + QLatin1String(suffix)).size();
        return n;
    }

    // Decodes the body as the broker input does and runs the command; the reply it sends.
    QJsonObject run(const QByteArray& body)
    {
        QJsonObject message;
        QString error;
        if (!BrokerInput::decode(body, message, &error))
            return QJsonObject{{"decode error", error}};
        QJsonObject sent;
        BrokerInput::start_command(message, *tolva, [&sent](const QJsonObject& reply, const QString&) { sent = reply; });
        return sent;
    }

    QString dir_;
    QString previous_;
    std::shared_ptr<RecordingHostCommandRunner> runner = std::make_shared<RecordingHostCommandRunner>();
    std::unique_ptr<TOLVA> tolva;
};

QByteArray body(const QString& type, const QString& id, const QJsonObject& data)
{
    return QJsonDocument(QJsonObject{{"msg_type", type}, {"cmd_id", id}, {"sender", "srv"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

QJsonObject response(const QString& id, const QJsonValue& data)
{
    return QJsonObject{{"cmd_id", id}, {"msg_type", "response"}, {"data", data}};
}

QString leftOut(qint64 characters)
{
    return QStringLiteral("[%1 characters left out]").arg(characters);
}

// Whole keys of a station's alarm texts of one code, newest first.
QStringList alarmTexts(TOLVA& station, int code)
{
    QStringList texts;
    for (const QJsonValue& v : station.alarm_log().select(QDateTime::fromSecsSinceEpoch(0), QDateTime::currentDateTime().addDays(1), 100)) {
        if (v.toObject().value("alarm_code").toInt() == code)
            texts << v.toObject().value("alarm_text").toString();
    }
    return texts;
}

// The figures a measuring child printed, or an empty list.
QList<QByteArray> figures(const QByteArray& out)
{
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith(kFigures))
            return line.mid(int(qstrlen(kFigures))).trimmed().split(' ');
    }
    return {};
}

void printFigures(const QList<qint64>& values)
{
    QByteArray line(kFigures);
    for (qint64 v : values)
        line += QByteArray::number(v) + ' ';
    std::fflush(stdout);
    std::printf("\n%s\n", line.constData());
    std::fflush(stdout);
}

// A command body of exactly bytes bytes: an admin request whose "x" holds small elements of the
// given fill ("arrays": 0,0,...; "objects": {},{},...) and whose "pad" string takes the rest
// (all of it for "strings").
QByteArray waitingBody(int i, const QByteArray& fill, int bytes)
{
    const QByteArray small =
        body("admin", QString::number(i), QJsonObject{{"request", QStringLiteral("c%1").arg(i)}, {"pad", ""}, {"x", QJsonArray()}});
    const int room = bytes - small.size();
    QByteArray elements;
    if (fill != "strings") {
        const QByteArray unit = fill == "objects" ? QByteArray("{}") : QByteArray("0");
        const int count = (room + 1) / (unit.size() + 1);
        elements.reserve(count * (unit.size() + 1));
        for (int k = 0; k < count; ++k) {
            if (k > 0)
                elements += ',';
            elements += unit;
        }
    }
    QByteArray padded = small;
    padded.insert(padded.indexOf("\"x\":[") + 5, elements);
    padded.insert(padded.indexOf("\"pad\":\"") + 7, QByteArray(room - elements.size(), 'p'));
    return padded;
}

// count commands of bodyBytes of the given fill behind a slow one; prints how many shells ran
// after the slow one ended, the growth of peak resident memory in kB, the "Command queue full"
// lines, how many shells had started while the slow one ran, and whether the shells ran in order
// of arrival, each with its own request.
int measureWaitingCommands(const QString& dir, const QByteArray& fill, int count, int bodyBytes)
{
    Station station(dir, true);
    rabbit_man& link = *station.tolva->get_rab_prim();
    station.tolva->messageReceived(body("admin", "slow", QJsonObject{{"request", "slow"}}), link);
    const qint64 before = processStatusKb("VmHWM:");
    for (int i = 0; i < count; ++i)
        station.tolva->messageReceived(waitingBody(i, fill, bodyBytes), link);
    const qint64 after = processStatusKb("VmHWM:");
    const int waiting = station.runner->calls().size();
    int ran = 0;
    while (station.runner->completeStart(HostCommandResult{true, 0, false, ""}))
        ++ran;
    const qint64 full = station.file("station.log").count("Command queue full (");
    QStringList expected{QStringLiteral("/bin/sh -c slow")};
    for (int i = 0; i < ran - 1; ++i)
        expected << QStringLiteral("/bin/sh -c c%1").arg(i);
    const bool inOrder = station.runner->commandLines() == expected;
    printFigures({ran - 1, after - before, full, waiting, inOrder ? 1 : 0});
    return 0;
}

// A message-log query naming 1,000,000 distinct modems, on a log of 60 rows of 30 modems; prints
// whether its rows are those of the query naming only the logged modems, their count, and the
// growth of peak resident memory in kB.
int measureLogQuery(const QString& dir)
{
    Station station(dir);
    meslog& log = station.tolva->get_meslog();
    QList<int> logged;
    for (int i = 0; i < 60; ++i) {
        message_point m;
        // Spread over the whole id range, so that the query's parts each find some.
        m.ID = quint32(1000 + 33331 * (i % 30));
        m.phy = UL_DBPSK_50_PROT_D;
        log.append(m);
        if (i < 30)
            logged << int(m.ID);
    }
    log.flush();
    const qint64 before = processStatusKb("VmHWM:");
    QByteArray request;
    {
        QByteArray ids;
        ids.reserve(8 * 1000000);
        for (int id = 1; id <= 1000000; ++id) {
            ids += QByteArray::number(id);
            ids += ',';
        }
        ids.chop(1);
        request = R"({"msg_type":"meslog","cmd_id":"m","sender":"srv","data":{"cmd":"get","limit":45,"ids":[)" + ids + "]}}";
    }
    const QJsonObject reply = station.run(request);
    request.clear();
    const qint64 after = processStatusKb("VmHWM:");
    // From second 1: its debug line is told apart from the query's.
    const QJsonArray expected = log.select(QDateTime::fromSecsSinceEpoch(1), QDateTime::currentDateTime().addSecs(60), logged, {}, 45);
    const QJsonArray rows = reply.value("data").toArray();
    printFigures({rows == expected ? 1 : 0, rows.size(), after - before});
    return 0;
}
} // namespace

class TestCommandBounds : public QObject {
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void longPasswordStoredWhole_data();
    void longPasswordStoredWhole();
    void waitingCommandsMemory_data();
    void waitingCommandsMemory();
    void waitingBytesAreTheKeptText_data();
    void waitingBytesAreTheKeptText();
    void logQueryMemory();
};

void TestCommandBounds::texts_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("logged");  // texts the station log holds afterwards
    QTest::addColumn<QString>("event");       // a text the event log holds afterwards, or none
    QTest::addColumn<qint64>("shellRequest"); // length of the request the shell was given, or -1

    const QString big(kBig, QLatin1Char('x'));
    // The server matches replies by "cmd_id": it comes back whole, however long.
    const QString id = QStringLiteral("id-") + QString(5000, QLatin1Char('i'));
    const QString kept = QString(4096, QLatin1Char('x'));
    QTest::newRow("bsconfig cmd") << body("bsconfig", id, QJsonObject{{"cmd", big}}) << response(id, QJsonObject{{"result", false}})
                                  << QStringList{" Config cmd received from server: " + kept + " " + leftOut(kBig - 4096)} << QString() << qint64(-1);
    QTest::newRow("admin request") << body("admin", id, QJsonObject{{"request", big}}) << response(id, QJsonObject{{"reply", ""}})
                                   << QStringList{" Admin request received from server: " + kept + " " + leftOut(kBig - 4096)}
                                   << "Admin request received from server: " + kept + " " + leftOut(kBig - 4096) << qint64(kBig);
    // 40 MiB of Base64: a request of 30 MiB.
    const int decoded = kBig / 4 * 3;
    QTest::newRow("admin_base64 body") << body("admin_base64", id, QJsonObject{{"body", QString::fromLatin1(QByteArray(decoded, 'x').toBase64())}})
                                       << response(id, QJsonObject{{"reply", ""}})
                                       << QStringList{" admin_base64 request received from server: " + kept + " " + leftOut(decoded - 4096)}
                                       << "admin_base64 request received from server: " + kept + " " + leftOut(decoded - 4096) << qint64(decoded);
    // The runner keeps the first MiB of a shell's output; the log keeps less.
    const QString output = QString(HostCommandResult::kOutputLimit, QLatin1Char('o')) + "\n["
        + QString::number(kBig - HostCommandResult::kOutputLimit) + " bytes of output left out]\n";
    QTest::newRow("admin output") << body("admin", id, QJsonObject{{"request", "big output"}}) << response(id, QJsonObject{{"reply", output}})
                                  << QStringList{"Admin request result: \n" + QString(4096, QLatin1Char('o')) + " " + leftOut(output.size() - 4096)}
                                  << QString() << qint64(10);
    QTest::newRow("errlog alarm") << body("errlog", id, QJsonObject{{"cmd", "set"}, {"code", 12}, {"ts", 1796974336000.0}, {"alarm", big}})
                                  << response(id, QJsonObject{{"result", false}})
                                  << QStringList{QStringLiteral(" Event not stored: \"alarm\" must be a string of at most 4096 characters, not %1").arg(kBig)}
                                  << QString() << qint64(-1);
    for (const char* key : {"r_host", "r_user", "r_pass"}) {
        QTest::addRow("change_auth %s", key)
            << body("bsconfig", id, QJsonObject{{"cmd", "change_auth"}, {"prim_or_sec", "sec"}, {key, big}, {"enable", true}})
            << response(id, QJsonObject{{"result", false}})
            << QStringList{QStringLiteral(" Connection parameters refused: \"%1\" must be a string of at most 4096 characters, not %2").arg(key).arg(kBig)}
            << QString() << qint64(-1);
    }
    QTest::newRow("unknown msg_type") << body(QString(kBig, QLatin1Char('T')), id, QJsonObject{})
                                      << QJsonObject{{"msg_type", "error"}, {"data", QString(255, QLatin1Char('T')) + "does not registered"}}
                                      << QStringList() << QString() << qint64(-1);
}

// What a command leaves of its texts takes less than 10 kB in every file it writes, whatever
// their size (in the logs and on standard output: the lines that carry them); a text that
// would be stored as given refuses the command.
void TestCommandBounds::texts()
{
    QFETCH(QByteArray, request);
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, logged);
    QFETCH(QString, event);
    QFETCH(qint64, shellRequest);
    QTemporaryDir dir;
    Station station(dir.path());
    station.runner->scriptCommand("/bin/sh -c big output",
                                  HostCommandResult{true, 0, false, QByteArray(HostCommandResult::kOutputLimit, 'o'),
                                                    kBig - HostCommandResult::kOutputLimit});
    station.runner->clear();
    const QByteArray ini = station.file("station.ini");
    const int alarms = alarmTexts(*station.tolva, 12).size();
    const int logFrom = station.file("station.log").size();
    const int eventsFrom = station.file("bsevent.log").size();
    const qint64 alarmLog = station.size("errlog.db3");

    QJsonObject sent;
    QByteArray out;
    {
        StreamCapture stdoutCapture(stdout, dir.filePath("stdout.txt"));
        sent = station.run(request);
        request.clear();
        out = stdoutCapture.text();
    }
    QCOMPARE(sent, reply);

    // Of what the logs and standard output got meanwhile, the lines that carry the request or
    // its reply: 64 characters of one of their long texts (the request's Base64 body too).
    const QList<QByteArray> marks{QByteArray(64, 'x'), QByteArray(64, 'i'), QByteArray(64, 'T'), QByteArray(64, 'o'),
                                  QByteArray(48, 'x').toBase64()};
    const QByteArray inLog = linesNaming(station.file("station.log").mid(logFrom), marks);
    QVERIFY2(inLog.size() < kGrowthKb * 1024, QByteArray::number(inLog.size()));
    const QByteArray onStdout = linesNaming(out, marks);
    QVERIFY2(onStdout.size() < kGrowthKb * 1024, QByteArray::number(onStdout.size()));
    const QByteArray inEvents = linesNaming(station.file("bsevent.log").mid(eventsFrom), marks);
    QVERIFY2(inEvents.size() < kGrowthKb * 1024, QByteArray::number(inEvents.size()));
    QVERIFY2(station.size("errlog.db3") - alarmLog < kGrowthKb * 1024, QByteArray::number(station.size("errlog.db3") - alarmLog));
    QCOMPARE(alarmTexts(*station.tolva, 12).size(), alarms);
    if (reply.value("data").toObject().value("result") == QJsonValue(false))
        QCOMPARE(station.file("station.ini"), ini);

    const QString text = QString::fromUtf8(station.file("station.log"));
    for (const QString& line : logged)
        QVERIFY2(text.contains(line + "\n") || text.endsWith(line), qPrintable(line.left(120)));
    if (!event.isEmpty()) {
        QVERIFY(QString::fromUtf8(station.file("bsevent.log")).contains(event));
        QCOMPARE(alarmTexts(*station.tolva, errlog::EVENT_ADMIN_REQUEST).value(0), event);
    }
    // An admin request itself runs whole.
    if (shellRequest >= 0) {
        QCOMPARE(station.runner->calls().size(), 1);
        QCOMPARE(station.runner->calls().at(0).arguments.value(1).size(), int(shellRequest));
    } else {
        QVERIFY(station.runner->calls().isEmpty());
    }
}

void TestCommandBounds::longPasswordStoredWhole_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("stored");
    QTest::newRow("3000 characters") << 3000 << true;
    QTest::newRow("4096 characters: the bound") << 4096 << true;
    QTest::newRow("4097 characters") << 4097 << false;
}

// Within the bound a credential is stored as given, to the last character, and the station reads
// it back so; one character more and nothing is written.
void TestCommandBounds::longPasswordStoredWhole()
{
    QFETCH(int, length);
    QFETCH(bool, stored);
    QTemporaryDir dir;
    Station station(dir.path());
    QString password;
    for (int i = 0; i < length; ++i)
        password += QLatin1Char(char('!' + i % 94));
    const QByteArray ini = station.file("station.ini");
    QCOMPARE(station.run(body("bsconfig", "p", QJsonObject{{"cmd", "change_auth"}, {"prim_or_sec", "sec"}, {"r_pass", password}})),
             response("p", QJsonObject{{"result", stored}}));
    if (!stored) {
        QCOMPARE(station.file("station.ini"), ini);
        QVERIFY(station.file("station.log")
                    .contains(QStringLiteral(" Connection parameters refused: \"r_pass\" must be a string of at most 4096 characters, not %1\n")
                                  .arg(length)
                                  .toUtf8()));
        return;
    }
    QString inFile;
    QVERIFY(StoredCredential::decrypt(QSettings(station.path("station.ini"), QSettings::IniFormat).value("SECONDARY_RABBIT/R_PASS").toByteArray(),
                                      &inFile));
    QCOMPARE(inFile, password);
    QString readBack;
    QVERIFY(StoredCredential::decrypt(station.tolva->get_settingsController().getSecondaryRabbitParams().r_pass_.toByteArray(), &readBack));
    QCOMPARE(readBack, password);
}

void TestCommandBounds::waitingCommandsMemory_data()
{
    QTest::addColumn<QByteArray>("fill");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<int>("ran");  // commands run after the slow one
    QTest::addColumn<int>("full"); // "Command queue full" lines
    QTest::addColumn<qint64>("growthLimitKb");
    // 64 MiB of bodies: 16 of 4 MiB wait, the others are refused at once.
    QTest::newRow("40 of 4 MiB, a long string") << QByteArray("strings") << 40 << 4 * 1024 * 1024 << 16 << 1 << qint64(120 * 1000);
    // Small elements parse into many times their text: 63 MiB of them all wait in a bounded memory.
    QTest::newRow("63 of 1 MiB, small arrays") << QByteArray("arrays") << 63 << 1024 * 1024 << 63 << 0 << qint64(200 * 1000);
    QTest::newRow("63 of 1 MiB, small objects") << QByteArray("objects") << 63 << 1024 * 1024 << 63 << 0 << qint64(200 * 1000);
}

// Behind a slow command, waiting commands hold at most 64 MiB, counted in what they keep; they
// run afterwards in order of arrival, each as it came.
void TestCommandBounds::waitingCommandsMemory()
{
    QFETCH(QByteArray, fill);
    QFETCH(int, count);
    QFETCH(int, bodyBytes);
    QFETCH(int, ran);
    QFETCH(int, full);
    QFETCH(qint64, growthLimitKb);
    QByteArray out;
    QByteArray err;
    const QByteArray row = "waiting " + fill + ' ' + QByteArray::number(count) + ' ' + QByteArray::number(bodyBytes);
    // Parsing 64 MiB of small elements takes minutes under AddressSanitizer on a busy machine.
    QVERIFY2(runMeasuringChild(kMemoryRow, row, &out, &err, 540000), err.right(4000).constData());
    const QList<QByteArray> f = figures(out);
    QCOMPARE(f.size(), 5);
    QCOMPARE(f.at(0).toInt(), ran);
    QCOMPARE(f.at(2).toInt(), full);
    QCOMPARE(f.at(3).toInt(), 1);
    QCOMPARE(f.at(4).toInt(), 1);
    const qint64 growthKb = f.at(1).toLongLong();
    qInfo("peak resident memory grew by %lld kB", growthKb);
    QVERIFY2(growthKb < growthLimitKb, QByteArray::number(growthKb).append(" kB").constData());
}

void TestCommandBounds::waitingBytesAreTheKeptText_data()
{
    QTest::addColumn<QByteArray>("fill");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("fillBytes");
    QTest::addColumn<int>("ran");  // commands run after the slow one
    QTest::addColumn<int>("full"); // "Command queue full" lines
    // "1e15" is kept as "1000000000000000": 4 MiB of them in a body make about 13.6 MiB kept.
    // Four such commands wait (54 MiB); a fifth would pass 64 MiB. Counted by their bodies, all
    // six would wait.
    QTest::newRow("numbers written short") << QByteArray("numbers") << 6 << 4 * 1024 * 1024 << 4 << 1;
    // Whitespace between the values is not kept: forty bodies of 2 MiB keep a few bytes each
    // and all wait. Counted by their bodies, only 31 would.
    QTest::newRow("2 MiB of whitespace") << QByteArray("whitespace") << 40 << 2 * 1024 * 1024 << 40 << 0;
}

// Behind a slow command, the 64 MiB bound of waiting commands counts the text each keeps, not
// the body it came in.
void TestCommandBounds::waitingBytesAreTheKeptText()
{
    QFETCH(QByteArray, fill);
    QFETCH(int, count);
    QFETCH(int, fillBytes);
    QFETCH(int, ran);
    QFETCH(int, full);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Station station(dir.path(), true);
    rabbit_man& link = *station.tolva->get_rab_prim();
    station.tolva->messageReceived(body("admin", "slow", QJsonObject{{"request", "slow"}}), link);
    QByteArray padding;
    if (fill == "numbers") {
        padding.reserve(fillBytes + 8);
        while (padding.size() < fillBytes)
            padding += "1e15,";
        padding = ",\"x\":[" + padding.left(padding.size() - 1) + "]";
    } else {
        padding = QByteArray(fillBytes, ' ');
    }
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i);
        station.tolva->messageReceived(R"({"msg_type":"admin","cmd_id":")" + n + R"(","sender":"srv","data":{"request":"c)" + n
                                           + '"' + padding + "}}",
                                       link);
    }
    int started = 0;
    while (station.runner->completeStart(HostCommandResult{true, 0, false, ""}))
        ++started;
    QStringList expected{QStringLiteral("/bin/sh -c slow")};
    for (int i = 0; i < ran; ++i)
        expected << QStringLiteral("/bin/sh -c c%1").arg(i);
    QCOMPARE(station.runner->commandLines(), expected);
    QCOMPARE(started, ran + 1);
    QCOMPARE(station.file("station.log").count("Command queue full ("), full);
}

// A million ids: the same rows as the query naming only the logged modems, in bounded memory,
// and a debug line of bounded length.
void TestCommandBounds::logQueryMemory()
{
    QByteArray out;
    QByteArray err;
    QVERIFY2(runMeasuringChild(kMemoryRow, "meslog", &out, &err), err.right(4000).constData());
    const QList<QByteArray> f = figures(out);
    QCOMPARE(f.size(), 3);
    QCOMPARE(f.at(0).toInt(), 1);
    QCOMPARE(f.at(1).toInt(), 45);
    const qint64 growthKb = f.at(2).toLongLong();
    QVERIFY2(growthKb < 100 * 1000, QByteArray::number(growthKb).append(" kB").constData());
    int lines = 0;
    for (const QByteArray& line : err.split('\n')) {
        if (!line.contains("select from 0 to "))
            continue;
        ++lines;
        QVERIFY2(line.size() < 4096 + 64, QByteArray::number(line.size()));
        QVERIFY(line.endsWith("characters left out]"));
    }
    QCOMPARE(lines, 1);
}

int main(int argc, char** argv)
{
    const QByteArray row = qgetenv(kMemoryRow);
    QCoreApplication app(argc, argv);
    if (!row.isEmpty()) {
        QTemporaryDir dir;
        const QList<QByteArray> words = row.split(' ');
        if (words.value(0) == "waiting" && words.size() == 4)
            return measureWaitingCommands(dir.path(), words.at(1), words.at(2).toInt(), words.at(3).toInt());
        return measureLogQuery(dir.path());
    }
    TestCommandBounds test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_command_bounds.moc"
