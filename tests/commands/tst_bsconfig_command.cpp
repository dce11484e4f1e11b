// "bsconfig" on a fake station: credentials and rights of the broker links, station parameters,
// exit and reboot, against a real settings controller on a temporary INI file.
#include "BSConfigCommandHandler.h"
#include "FakeCommandContext.h"
#include "StoredCredential.h"
#include "SystemFileWriter.h"
#include "TOLVA.h"
#include "errlog.h"
#include "rabbit_man.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QStringList events(int code)
{
    return FakeCommandContext::alarmTexts(code);
}

QJsonObject obj(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject run(FakeCommandContext& ctx, const QByteArray& json)
{
    return BSConfigCommandHandler(ctx).exec(obj(json)).object();
}

QVariant iniValue(FakeCommandContext& ctx, const QString& key)
{
    return QSettings(ctx.iniPath(), QSettings::IniFormat).value(key);
}


// A refused command: reply false, the INI file as it was, nothing run, no event, a log line
// naming the key.
void checkRefused(FakeCommandContext& ctx, const QByteArray& request, const QString& key)
{
    const QByteArray before = ctx.iniBytes();
    QCOMPARE(run(ctx, request), obj(R"({"result":false})"));
    QCOMPARE(ctx.iniBytes(), before);
    QVERIFY(ctx.recorder.calls().isEmpty());
    QVERIFY(!ctx.timeSync);
    QVERIFY(events(errlog::EVENT_CONF_CHANGED).isEmpty());
    QVERIFY2(ctx.logText().contains(QString("\"%1\"").arg(key).toUtf8()), ctx.logText().constData());
}

// openssl's AES-256-CBC without padding removal, an independent reference.
QByteArray opensslDecrypt(const QByteArray& cipher)
{
    QProcess p;
    p.start("openssl", {"enc", "-d", "-aes-256-cbc", "-nopad", "-K", StoredCredential::key().toHex(), "-iv",
                        StoredCredential::iv().toHex()});
    if (!p.waitForStarted(30000))
        return "openssl did not start";
    p.write(cipher);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000))
        return "openssl did not finish";
    return p.readAllStandardOutput();
}

const char* const kFullIni = "[BASE_STATION]\n"
                             "BS_ID=4321\n"
                             "LOGOFFSET=205.6\n"
                             "UL_FREQ=868800000\n"
                             "MESLOG_TTL=30\n"
                             "MODE=field\n"
                             "TIME_SYNC=true\n"
                             "EXT_FILTER=false\n"
                             "[TRANSMITTER]\n"
                             "SEND_DL=true\n"
                             "DL_FREQ=446000000\n"
                             "DL_FREQS=\"869100000,869200000\"\n"
                             "FREQ_PLANS=\"1:10,11|2:12\"\n"
                             "MAX_POWER=20\n"
                             "LBT=true\n";
} // namespace

class TestBSConfigCommand : public QObject {
    Q_OBJECT
private slots:
    void frame_data();
    void frame();
    void changeAuthEnciphersLikeTheStationDeciphers();
    void changeAuthSelectsTheGroup_data();
    void changeAuthSelectsTheGroup();
    void changeAuthStoresEmptyHostAndFlags();
    void changeAuthRefusesWrongTypes_data();
    void changeAuthRefusesWrongTypes();
    void readAuth();
    void changeParamsWritesAndLists_data();
    void changeParamsWritesAndLists();
    void changeParamsSwitchesNtpAndTimeSync();
    void writtenKeysAreNoStrayKeys();
    void changeParamsRefusesWrongValues_data();
    void changeParamsRefusesWrongValues();
    void failedWriteIsReported_data();
    void failedWriteIsReported();
    void textsUpToTheLimit_data();
    void textsUpToTheLimit();
    void changeParamsKeysItDoesNotKnow_data();
    void changeParamsKeysItDoesNotKnow();
    void iniReplacedAsAWhole_data();
    void iniReplacedAsAWhole();
    void readParams();
    void readParamsOnSparseFile();
    void exitAndReboot_data();
    void exitAndReboot();
};

void TestBSConfigCommand::frame_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("no cmd") << QByteArray(R"({"r_pass":"x"})");
    QTest::newRow("letter case") << QByteArray(R"({"cmd":"Change_Auth","r_pass":"x"})");
    QTest::newRow("unknown") << QByteArray(R"({"cmd":"format_disk"})");
    QTest::newRow("cmd not a text") << QByteArray(R"({"cmd":["exit"]})");
}

void TestBSConfigCommand::frame()
{
    QFETCH(QByteArray, request);
    FakeCommandContext ctx;
    const QByteArray before = ctx.iniBytes();
    QCOMPARE(run(ctx, request), obj(R"({"result":false})"));
    QCOMPARE(ctx.iniBytes(), before);
    QVERIFY(ctx.laterActions.isEmpty());
}

void TestBSConfigCommand::changeAuthEnciphersLikeTheStationDeciphers()
{
    FakeCommandContext ctx;
    const QString password = QStringLiteral("s3cret-pass-of-21-ch");
    QCOMPARE(run(ctx, R"({"cmd":"change_auth","prim_or_sec":"sec","r_pass":"s3cret-pass-of-21-ch"})"), obj(R"({"result":true})"));

    const QByteArray stored = iniValue(ctx, "SECONDARY_RABBIT/R_PASS").toString().toLatin1();
    const QByteArray cipher = QByteArray::fromBase64(stored);
    QVERIFY(!cipher.isEmpty());
    QCOMPARE(cipher.size() % 16, 0);
    QByteArray padded = password.toLocal8Bit() + '\x80';
    padded.append(QByteArray((16 - padded.size() % 16) % 16, '\0'));
    QCOMPARE(opensslDecrypt(cipher), padded);
    QString plain;
    QVERIFY(TOLVA::decrypt_credential(stored, &plain));
    QCOMPARE(plain, password);

    // Only the key given is written.
    QVERIFY(!iniValue(ctx, "SECONDARY_RABBIT/R_HOST").isValid());
    QVERIFY(!iniValue(ctx, "BASE_STATION/R_PASS").isValid());
    QCOMPARE(events(errlog::EVENT_CONF_CHANGED).value(0), QString("Connection parameters changed for secondary connection"));
    QVERIFY(ctx.logText().contains(" Config cmd received from server: change_auth\n"));
}

void TestBSConfigCommand::changeAuthSelectsTheGroup_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("name");
    QTest::newRow("prim") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"prim","r_user":"u"})") << "BASE_STATION" << "primary";
    QTest::newRow("absent") << QByteArray(R"({"cmd":"change_auth","r_user":"u"})") << "BASE_STATION" << "primary";
    QTest::newRow("sec") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"sec","r_user":"u"})") << "SECONDARY_RABBIT" << "secondary";
    QTest::newRow("third") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"third","r_user":"u"})") << "THIRD_RABBIT" << "third";
}

void TestBSConfigCommand::changeAuthSelectsTheGroup()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, group);
    QFETCH(QString, name);
    FakeCommandContext ctx;
    QCOMPARE(run(ctx, request), obj(R"({"result":true})"));
    QString plain;
    QVERIFY(TOLVA::decrypt_credential(iniValue(ctx, group + "/R_USER").toString().toLatin1(), &plain));
    QCOMPARE(plain, QString("u"));
    QCOMPARE(events(errlog::EVENT_CONF_CHANGED).value(0), QString("Connection parameters changed for %1 connection").arg(name));
}

void TestBSConfigCommand::changeAuthStoresEmptyHostAndFlags()
{
    FakeCommandContext ctx;
    QCOMPARE(run(ctx, R"({"cmd":"change_auth","prim_or_sec":"third","r_host":"","has_ul":true,"has_dl":false,)"
                      R"("has_cmd":true,"enable":true,"save_to_disk":false})"),
             obj(R"({"result":true})"));
    // Padding adds nothing to an empty text: nothing to encipher, an empty value.
    QVERIFY(iniValue(ctx, "THIRD_RABBIT/R_HOST").isValid());
    QCOMPARE(iniValue(ctx, "THIRD_RABBIT/R_HOST").toString(), QString());
    const QByteArray ini = ctx.iniBytes();
    for (const char* line : {"HAS_UL=true", "HAS_DL=false", "HAS_CMD=true", "ENABLE=true", "SAVE_TO_DISK=false"})
        QVERIFY2(ini.contains(line), line);
    const SecondaryRabbitParams third = ctx.settings.getThirdRabbitParams();
    QCOMPARE(third.has_cmd_.toBool(), true);
    QCOMPARE(third.enable_.toBool(), true);
}

void TestBSConfigCommand::changeAuthRefusesWrongTypes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("key");
    QTest::newRow("numeric password") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"sec","r_host":"h","r_pass":12345})") << "r_pass";
    QTest::newRow("null user") << QByteArray(R"({"cmd":"change_auth","r_user":null})") << "r_user";
    QTest::newRow("host object") << QByteArray(R"({"cmd":"change_auth","r_host":{"a":1}})") << "r_host";
    QTest::newRow("text flag") << QByteArray(R"({"cmd":"change_auth","r_user":"u","has_ul":"true"})") << "has_ul";
    QTest::newRow("numeric flag") << QByteArray(R"({"cmd":"change_auth","save_to_disk":1})") << "save_to_disk";
    // Stored as given or not at all; the other keys are not written either.
    QTest::newRow("host of 4097 characters") << QByteArray(R"({"cmd":"change_auth","r_user":"u","r_host":")") + QByteArray(4097, 'h') + "\"}"
                                             << "r_host";
    // A link the station does not have is no reason to change the primary one.
    QTest::newRow("prim_or_sec in other letter case") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"Sec","r_user":"u"})") << "prim_or_sec";
    QTest::newRow("prim_or_sec: a name not in the list") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"secondary","r_user":"u"})") << "prim_or_sec";
    QTest::newRow("prim_or_sec empty") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":"","enable":false})") << "prim_or_sec";
    QTest::newRow("prim_or_sec a number") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":2,"r_user":"u"})") << "prim_or_sec";
    QTest::newRow("prim_or_sec null") << QByteArray(R"({"cmd":"change_auth","prim_or_sec":null,"r_user":"u"})") << "prim_or_sec";
}

void TestBSConfigCommand::changeAuthRefusesWrongTypes()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, key);
    FakeCommandContext ctx;
    checkRefused(ctx, request, key);
}

void TestBSConfigCommand::readAuth()
{
    FakeCommandContext ctx;
    ctx.addLink(0, true, true, true, true);
    ctx.addLink(1, false, false, true, false);
    const QJsonObject reply = run(ctx, R"({"cmd":"read_auth"})");
    QCOMPARE(reply.value("result"), QJsonValue(false));
    QCOMPARE(reply.value("prim").toObject(),
             obj(R"({"enabled":true,"conn_path":"amqp://guest:guest@127.0.0.1:1/","has_ul":true,"has_dl":true,)"
                 R"("has_cmd":true,"save_to_disk":true})"));
    QCOMPARE(reply.value("sec").toObject(),
             obj(R"({"enabled":true,"conn_path":"amqp://guest:guest@127.0.0.1:1/","has_ul":false,"has_dl":false,)"
                 R"("has_cmd":true,"save_to_disk":false})"));
    QCOMPARE(reply.value("third").toObject(), obj(R"({"enabled":false})"));
}

void TestBSConfigCommand::changeParamsWritesAndLists_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QString>("event");
    QTest::newRow("meslog_ttl: both groups, listed once")
        << QByteArray(R"({"cmd":"change_params","meslog_ttl":60})")
        << QStringList{"BASE_STATION/MESLOG_TTL=60", "TRANSMITTER/MESLOG_TTL=60"} << "Base station parameters changed: meslog_ttl";
    QTest::newRow("mode: not listed") << QByteArray(R"({"cmd":"change_params","mode":"night"})")
                                      << QStringList{"BASE_STATION/MODE=night"} << "Base station parameters changed: ";
    QTest::newRow("table order, not request order")
        << QByteArray(R"({"cmd":"change_params","lbt":false,"dl_freqs":"869100000,869300000","bs_id":-12,"ext_filter":true,)"
                      R"("max_power":2147483647,"ul_freq":-2147483648})")
        << QStringList{"BASE_STATION/BS_ID=-12", "BASE_STATION/EXT_FILTER=true", "BASE_STATION/UL_FREQ=-2147483648",
                       "TRANSMITTER/DL_FREQS=869100000,869300000", "TRANSMITTER/MAX_POWER=2147483647", "TRANSMITTER/LBT=false"}
        << "Base station parameters changed: bs_id,ul_freq,ext_filter,dl_freqs,max_power,lbt";
}

void TestBSConfigCommand::changeParamsWritesAndLists()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, written);
    QFETCH(QString, event);
    FakeCommandContext ctx;
    QCOMPARE(run(ctx, request), obj(R"({"result":true})"));
    for (const QString& w : written) {
        const QString key = w.section('=', 0, 0);
        QCOMPARE(iniValue(ctx, key).toString(), w.section('=', 1));
    }
    QCOMPARE(events(errlog::EVENT_CONF_CHANGED), QStringList{event});
    QVERIFY(ctx.logText().contains((event + "\n").toUtf8()));
    QVERIFY(ctx.recorder.calls().isEmpty());
}

void TestBSConfigCommand::changeParamsSwitchesNtpAndTimeSync()
{
    FakeCommandContext ctx;
    const QByteArray before = ctx.iniBytes();
    QCOMPARE(run(ctx, R"({"cmd":"change_params","ntp":false})"), obj(R"({"result":true})"));
    QCOMPARE(ctx.recorder.commandLines(), QStringList{"sudo service ntp stop"});
    QCOMPARE(ctx.iniBytes(), before);

    QVERIFY(!ctx.timeSync);
    QCOMPARE(run(ctx, R"({"cmd":"change_params","vexa_time_sync":true})"), obj(R"({"result":true})"));
    QVERIFY(ctx.timeSync);
    QCOMPARE(iniValue(ctx, "BASE_STATION/TIME_SYNC").toString(), QString("true"));
    QCOMPARE(events(errlog::EVENT_CONF_CHANGED).value(0), QString("Base station parameters changed: vexa_time_sync"));
}

// The station names keys of its INI file it does not read; every key its own commands write
// must not be among them, before or after a restart.
void TestBSConfigCommand::writtenKeysAreNoStrayKeys()
{
    FakeCommandContext ctx;
    QStringList told;
    ctx.settings.setWarningSink([&](const QString& text) { told << text; });
    QCOMPARE(run(ctx, R"({"cmd":"change_params","bs_id":8,"logoffset":262,"ul_freq":868800000,"ul_freq2":868400000,)"
                      R"("if_freq":137500000,"if_freq2":137909600,"ext_filter":false,"one_sec_pulse_tester":false,)"
                      R"("meslog_ttl":60,"mode":"day","vexa_time_sync":true,"dl_freq":869000000,"dl_freq2":869100000,)"
                      R"("dl_freqs":"869000000,869100000","freq_plans":"1:10","send_dl":true,"auto_correction":false,)"
                      R"("dig_mod":false,"max_power":20,"max_duty_cycle":10,"lbt":false})"),
             obj(R"({"result":true})"));
    for (const char* link : {"prim", "sec", "third"})
        QCOMPARE(run(ctx, QStringLiteral("{\"cmd\":\"change_auth\",\"prim_or_sec\":\"%1\",\"r_host\":\"h\",\"r_user\":\"u\","
                                         "\"r_pass\":\"p\",\"has_ul\":true,\"has_dl\":true,\"has_cmd\":true,\"enable\":true,"
                                         "\"save_to_disk\":false}")
                              .arg(QLatin1String(link))
                              .toUtf8()),
                 obj(R"({"result":true})"));
    SettingsController restarted;
    restarted.setWarningSink([&](const QString& text) { told << text; });
    QVERIFY(restarted.initController(ctx.iniPath()));
    QCOMPARE(told, QStringList());
}

void TestBSConfigCommand::changeParamsRefusesWrongValues_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("key");
    QTest::newRow("fraction") << QByteArray(R"({"cmd":"change_params","ul_freq":868800000.5})") << "ul_freq";
    QTest::newRow("2^31") << QByteArray(R"({"cmd":"change_params","ul_freq":2147483648})") << "ul_freq";
    QTest::newRow("number as text") << QByteArray(R"({"cmd":"change_params","bs_id":"868800000"})") << "bs_id";
    QTest::newRow("1 for a bool") << QByteArray(R"({"cmd":"change_params","ext_filter":1})") << "ext_filter";
    QTest::newRow("number for mode") << QByteArray(R"({"cmd":"change_params","mode":5})") << "mode";
    QTest::newRow("huge") << QByteArray(R"({"cmd":"change_params","meslog_ttl":1e300})") << "meslog_ttl";
    QTest::newRow("nested") << QByteArray(R"({"cmd":"change_params","dl_freqs":[[["1"]]]})") << "dl_freqs";
    // A valid key before the wrong one is not written either, and no NTP switch runs.
    QTest::newRow("valid keys beside a wrong one")
        << QByteArray(R"({"cmd":"change_params","bs_id":9,"ntp":true,"vexa_time_sync":true,"lbt":"yes"})") << "lbt";
    QTest::newRow("ntp not a bool") << QByteArray(R"({"cmd":"change_params","ntp":"off"})") << "ntp";
    // A text goes into every heartbeat: longer than 255 characters counts as a wrong value.
    QTest::newRow("mode of 256 characters")
        << QByteArray(R"({"cmd":"change_params","bs_id":9,"mode":")" + QByteArray(256, 'm') + R"("})") << "mode";
    QTest::newRow("dl_freqs of 256 characters")
        << QByteArray(R"({"cmd":"change_params","dl_freqs":")" + QByteArray(256, '1') + R"("})") << "dl_freqs";
    QTest::newRow("freq_plans of 256 characters, beside a switch")
        << QByteArray(R"({"cmd":"change_params","vexa_time_sync":true,"freq_plans":")" + QByteArray(256, '1') + R"("})") << "freq_plans";
    QTest::newRow("mode of 256 characters, 2 bytes each")
        << QByteArray(R"({"cmd":"change_params","mode":")" + QString(256, QChar(0xe9)).toUtf8() + R"("})") << "mode";
}

void TestBSConfigCommand::changeParamsRefusesWrongValues()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, key);
    FakeCommandContext ctx;
    checkRefused(ctx, request, key);
}

void TestBSConfigCommand::failedWriteIsReported_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("change_params") << QByteArray(R"({"cmd":"change_params","bs_id":9})");
    QTest::newRow("change_auth") << QByteArray(R"({"cmd":"change_auth","r_pass":"p"})");
}

void TestBSConfigCommand::failedWriteIsReported()
{
    QFETCH(QByteArray, request);
    FakeCommandContext ctx;
    QVERIFY(QFile::remove(ctx.iniPath()));
    QCOMPARE(run(ctx, request), obj(R"({"result":false})"));
    QVERIFY(!QFile::exists(ctx.iniPath()));
    QVERIFY(events(errlog::EVENT_CONF_CHANGED).isEmpty());
    QVERIFY2(ctx.logText().contains("could not be written"), ctx.logText().constData());
}

void TestBSConfigCommand::textsUpToTheLimit_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("value");
    QTest::newRow("mode of 255 characters") << "mode" << "BASE_STATION/MODE" << QString(255, 'm');
    QTest::newRow("mode of 255 characters, 2 bytes each") << "mode" << "BASE_STATION/MODE" << QString(255, QChar(0xe9));
    QTest::newRow("freq_plans of 255 characters") << "freq_plans" << "TRANSMITTER/FREQ_PLANS" << QString(255, '1');
}

void TestBSConfigCommand::textsUpToTheLimit()
{
    QFETCH(QString, key);
    QFETCH(QString, ini);
    QFETCH(QString, value);
    FakeCommandContext ctx;
    QCOMPARE(run(ctx, QJsonDocument(QJsonObject{{"cmd", "change_params"}, {key, value}}).toJson()), obj(R"({"result":true})"));
    QCOMPARE(iniValue(ctx, ini).toString(), value);
}

// Keys it does not know: named in the log; alone they change nothing and the reply says so;
// beside known ones they are passed over (a newer server may send more).
void TestBSConfigCommand::changeParamsKeysItDoesNotKnow_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("upper case only") << QByteArray(R"({"cmd":"change_params","MAX_POWER":14})") << false << QStringList()
                                     << QByteArray(R"(refused: no known key (unknown: "MAX_POWER"))");
    QTest::newRow("upper-case switches") << QByteArray(R"({"cmd":"change_params","NTP":false,"Vexa_Time_Sync":true})") << false
                                         << QStringList() << QByteArray(R"("NTP", "Vexa_Time_Sync")");
    QTest::newRow("nothing given") << QByteArray(R"({"cmd":"change_params"})") << false << QStringList()
                                   << QByteArray("refused: no known key\n");
    QTest::newRow("mixed case beside the right one")
        << QByteArray(R"({"cmd":"change_params","max_power":14,"MAX_POWER":15})") << true
        << QStringList{"TRANSMITTER/MAX_POWER=14"} << QByteArray(R"(unknown keys passed over: "MAX_POWER")");
    QTest::newRow("unknown beside known") << QByteArray(R"({"cmd":"change_params","bs_id":9,"tx_gain":3})") << true
                                          << QStringList{"BASE_STATION/BS_ID=9"} << QByteArray(R"(passed over: "tx_gain")");
    QByteArray many = R"({"cmd":"change_params")";
    for (int i = 0; i < 20; ++i)
        many += QString(R"(,"k%1_%2":1)").arg(i, 2, 10, QChar('0')).arg(QString(100, 'x')).toUtf8();
    many += "}";
    QTest::newRow("20 long unknown keys: a bounded line") << many << false << QStringList() << QByteArray("and 12 more)\n");
    QTest::newRow("a line end in a key") << QByteArray(R"({"cmd":"change_params","a\nb":1})") << false << QStringList()
                                         << QByteArray(R"((unknown: "a?b"))");
}

void TestBSConfigCommand::changeParamsKeysItDoesNotKnow()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, result);
    QFETCH(QStringList, written);
    QFETCH(QByteArray, logged);
    FakeCommandContext ctx;
    const QByteArray before = ctx.iniBytes();
    QCOMPARE(run(ctx, request), (QJsonObject{{"result", result}}));
    QVERIFY2(ctx.logText().contains(logged), ctx.logText().constData());
    for (const QByteArray& line : ctx.logText().split('\n'))
        QVERIFY2(line.size() < 800, line.constData());
    if (!result) {
        QCOMPARE(ctx.iniBytes(), before);
        QVERIFY(ctx.recorder.calls().isEmpty());
        QVERIFY(!ctx.timeSync);
        QVERIFY(events(errlog::EVENT_CONF_CHANGED).isEmpty());
        return;
    }
    for (const QString& w : written)
        QCOMPARE(iniValue(ctx, w.section('=', 0, 0)).toString(), w.section('=', 1));
    QCOMPARE(events(errlog::EVENT_CONF_CHANGED).size(), 1);
}

namespace {
// Makes a folder take no new entries for as long as it lives: for root through the immutable
// flag (permissions do not stop root), otherwise by its mode.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path) : path_(QFile::encodeName(path))
    {
        if (::geteuid() != 0) {
            done_ = ::chmod(path_.constData(), 0555) == 0;
            return;
        }
        const int fd = ::open(path_.constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            done_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    ~ReadOnlyFolder()
    {
        if (!done_)
            return;
        if (::geteuid() != 0) {
            ::chmod(path_.constData(), 0755);
            return;
        }
        const int fd = ::open(path_.constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    bool done() const { return done_; }

private:
    QByteArray path_;
    bool done_ = false;
};
} // namespace

// A write that fails after the new content was made: the INI file stays as it was byte for
// byte (no key of the command in it), the records in memory too, no switch runs, the reply
// is false and the log names the cause.
void TestBSConfigCommand::iniReplacedAsAWhole_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("cause");
    const QByteArray params = R"({"cmd":"change_params","bs_id":9,"vexa_time_sync":true,"ntp":false,"lbt":true,"mode":"night"})";
    const QByteArray auth = R"({"cmd":"change_auth","prim_or_sec":"sec","r_host":"h","r_pass":"p","has_cmd":true})";
    QTest::newRow("change_params, read-only folder") << "read-only" << params << QByteArray("is not writable");
    QTest::newRow("change_auth, read-only folder") << "read-only" << auth << QByteArray("is not writable");
    QTest::newRow("change_params, file replaced by a folder before the rename") << "folder" << params << QByteArray("cannot rename");
    QTest::newRow("change_auth, file replaced by a folder before the rename") << "folder" << auth << QByteArray("cannot rename");
    QTest::newRow("change_params, file gone") << "gone" << params << QByteArray("is gone");
    // The new content never reached the disk: it must not take the old file's place.
    QTest::newRow("change_params, sync to the disk fails") << "sync" << params << QByteArray("cannot sync");
    QTest::newRow("change_auth, sync to the disk fails") << "sync" << auth << QByteArray("cannot sync");
}

void TestBSConfigCommand::iniReplacedAsAWhole()
{
    QFETCH(QString, failure);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, cause);
    FakeCommandContext ctx(QString::fromLatin1(kFullIni));
    // The INI in a folder of its own, so that only it is read-only.
    QVERIFY(QDir().mkpath(ctx.path("etc")));
    const QString ini = ctx.path("etc/station.ini");
    QVERIFY(QFile::copy(ctx.iniPath(), ini));
    QVERIFY(ctx.settings.initController(ini));
    const QByteArray before = FakeCommandContext::fileText(ini);
    const int bsId = ctx.settings.getBS_ParamsCopy().base_id_.toInt();

    std::unique_ptr<ReadOnlyFolder> readOnly;
    const QString aside = ctx.path("station.ini.aside");
    if (failure == "read-only") {
        readOnly = std::make_unique<ReadOnlyFolder>(ctx.path("etc"));
        if (!readOnly->done())
            QSKIP("this file system cannot make a folder read-only for this user");
    } else if (failure == "folder") {
        SystemFileWriter::beforeRenameForTests([ini, aside](const QString&) {
            QFile::rename(ini, aside);
            QDir().mkpath(ini);
        });
    } else if (failure == "sync") {
        SystemFileWriter::failSyncsForTests(true);
    } else {
        QVERIFY(QFile::rename(ini, aside));
    }
    const QJsonObject reply = run(ctx, request);
    SystemFileWriter::beforeRenameForTests(nullptr);
    SystemFileWriter::failSyncsForTests(false);
    readOnly.reset();

    QCOMPARE(reply, obj(R"({"result":false})"));
    if (failure == "folder" || failure == "gone") {
        // Whatever took the file's place is left as it is; the old file is put back to compare.
        QCOMPARE(QFileInfo(ini).isDir(), failure == "folder");
        QVERIFY(!QFileInfo::exists(ini) || QDir(ini).isEmpty());
        QDir().rmdir(ini);
        QVERIFY(QFile::rename(aside, ini));
    }
    QCOMPARE(FakeCommandContext::fileText(ini), before);
    QCOMPARE(QDir(ctx.path("etc")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"station.ini"});
    QCOMPARE(ctx.settings.getBS_ParamsCopy().base_id_.toInt(), bsId);
    QVERIFY(!ctx.timeSync);
    QVERIFY(ctx.recorder.calls().isEmpty());
    QVERIFY(events(errlog::EVENT_CONF_CHANGED).isEmpty());
    QVERIFY2(ctx.logText().contains("not saved, the INI file could not be written: "), ctx.logText().constData());
    QVERIFY2(ctx.logText().contains(cause), ctx.logText().constData());

    // The same command once the file can be written again: every key at once.
    QCOMPARE(run(ctx, request), obj(R"({"result":true})"));
    QVERIFY(FakeCommandContext::fileText(ini) != before);
}

void TestBSConfigCommand::readParams()
{
    FakeCommandContext ctx(QString::fromLatin1(kFullIni));
    ctx.lastHb = obj(R"({"msg_type":"beat_vexa_e","bs_id":4321})");
    const QJsonObject reply = run(ctx, R"({"cmd":"read_params"})");
    QCOMPARE(reply.value("bs_id"), QJsonValue(4321));
    QCOMPARE(reply.value("logoffset"), QJsonValue(206));
    QCOMPARE(reply.value("ul_freq"), QJsonValue(868800000));
    QCOMPARE(reply.value("meslog_ttl"), QJsonValue(30));
    QCOMPARE(reply.value("mode"), QJsonValue("field"));
    QCOMPARE(reply.value("vexa_time_sync"), QJsonValue(true));
    QCOMPARE(reply.value("ext_filter"), QJsonValue(false));
    QCOMPARE(reply.value("send_dl"), QJsonValue(true));
    QCOMPARE(reply.value("dl_freq"), QJsonValue(446000000));
    QCOMPARE(reply.value("dl_freqs"), QJsonValue("869100000,869200000"));
    QCOMPARE(reply.value("freq_plans"), QJsonValue("1,2"));
    QCOMPARE(reply.value("max_power"), QJsonValue(20));
    QCOMPARE(reply.value("lbt"), QJsonValue(true));
    QCOMPARE(reply.value("result"), QJsonValue(true));
    QCOMPARE(reply.value("last_hb").toObject(), ctx.lastHb);
    QVERIFY(!reply.contains("ul_freq2"));
    QVERIFY(!reply.contains("ntp"));

    // What change_params writes, read_params reads back.
    QCOMPARE(run(ctx, R"({"cmd":"change_params","dl_freqs":"868000000","mode":"day"})"), obj(R"({"result":true})"));
    const QJsonObject after = run(ctx, R"({"cmd":"read_params"})");
    QCOMPARE(after.value("dl_freqs"), QJsonValue("868000000"));
    QCOMPARE(after.value("mode"), QJsonValue("day"));
}

void TestBSConfigCommand::readParamsOnSparseFile()
{
    FakeCommandContext ctx(QStringLiteral("[BASE_STATION]\nUL_FREQ=868800000\n"));
    const QJsonObject reply = run(ctx, R"({"cmd":"read_params"})");
    QVERIFY(!reply.contains("mode"));
    QVERIFY(!reply.contains("bs_id"));
    // Without DL_FREQS the configuration reader falls back on DL_FREQ's default.
    QCOMPARE(reply.value("dl_freqs").toString(), QString("446000000"));
    QCOMPARE(reply.value("freq_plans").toString(), QString(""));
    QCOMPARE(reply.value("result"), QJsonValue(true));
    QCOMPARE(reply.value("last_hb"), QJsonValue(QJsonObject()));
}

void TestBSConfigCommand::exitAndReboot_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("exit") << "exit" << int(errlog::EVENT_CLOSED) << "Base station software restarted";
    QTest::newRow("reboot") << "reboot" << int(errlog::EVENT_SYS_REBOOT) << "Operating system rebooted";
}

void TestBSConfigCommand::exitAndReboot()
{
    QFETCH(QString, cmd);
    QFETCH(int, code);
    QFETCH(QString, text);
    FakeCommandContext ctx;
    QCOMPARE(run(ctx, QString(R"({"cmd":"%1"})").arg(cmd).toUtf8()), obj(R"({"result":true})"));
    QCOMPARE(events(errlog::EVENT_CODE(code)), QStringList{text});
    QVERIFY(ctx.logText().contains((text + "\n").toUtf8()));
    // Nothing happens until the delay has passed: the reply goes out first.
    QCOMPARE(ctx.laterDelays, QList<int>{2000});
    QCOMPARE(ctx.exits + ctx.reboots, 0);
    ctx.fireLater();
    QCOMPARE(ctx.exits, cmd == "exit" ? 1 : 0);
    QCOMPARE(ctx.reboots, cmd == "reboot" ? 1 : 0);
    QVERIFY(ctx.recorder.calls().isEmpty());
}

QTEST_GUILESS_MAIN(TestBSConfigCommand)
#include "tst_bsconfig_command.moc"
