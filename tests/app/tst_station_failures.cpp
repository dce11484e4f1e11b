// Start-up faults a station names once, in its own log (or on standard output when it has no
// log file): a missing INI file, an unknown station type, values of the INI file it cannot use
// or that read otherwise than they look, keys and groups it does not read, a log file it cannot
// open. A warning about the INI file is also written once to standard error.
#include "StationProcess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char* const kBase = "[BASE_STATION]\nBS_TYPE=QORM_TYPE\nQORM=false\nBS_ID=5\nLOG_FILE_PATH=station.log\n"
                          "R_LOGIN=amqp://guest:guest@127.0.0.1:1/\n";

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class tst_station_failures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QFile::exists(StationProcess::binary()), "tolvar-sim is not built"); }

    void faultToldOnce_data()
    {
        QTest::addColumn<QString>("ini");      // null: no INI file at all
        QTest::addColumn<QString>("stream");   // "log": station.log, "stdout": standard output
        QTest::addColumn<QString>("expected"); // %1: the station's folder
        QTest::addColumn<bool>("ini_warning"); // also once on standard error
        const QString base = QString::fromLatin1(kBase);
        QTest::newRow("missing INI") << QString() << "stdout" << "INI file not found: station.ini\n" << true;
        QTest::newRow("unknown type")
            << QString(base).replace(QStringLiteral("QORM_TYPE"), QStringLiteral("QORM9_TYPE")) << "log"
            << "INI BASE_STATION/BS_TYPE: unknown station type \"QORM9_TYPE\"; accepted: QORM_TYPE, QORM7_TYPE, "
               "QORM_LTE_TYPE, QUABO_TYPE, TCPBS_TYPE\n"
            << true;
        QTest::newRow("not a number") << QString(base).replace(QStringLiteral("BS_ID=5"), QStringLiteral("BS_ID=5x")) << "log"
                                      << "INI BASE_STATION/BS_ID: value \"5x\" is not a valid number, ignored\n" << true;
        QTest::newRow("invalid frequency list") << base + QStringLiteral("[TRANSMITTER]\nDL_FREQS=\"869000000,86900x000\"\n")
                                                << "log"
                                                << "INI TRANSMITTER/DL_FREQS: part \"86900x000\" skipped: not a frequency\n"
                                                << true;
        QTest::newRow("bool that reads as true") << base + QStringLiteral("[TRANSMITTER]\nSEND_DL=no\n") << "log"
                                                 << "INI TRANSMITTER/SEND_DL: \"no\" reads as true (only empty, 0 and false are false)\n"
                                                 << true;
        QTest::newRow("misspelt key") << base + QStringLiteral("R_LOGNI=amqp://guest:guest@127.0.0.1:1/\n") << "log"
                                      << "INI BASE_STATION/R_LOGNI: not read by the station\n" << true;
        QTest::newRow("misspelt group") << base + QStringLiteral("[TRANSMITER]\nSEND_DL=true\n") << "log"
                                        << "INI [TRANSMITER]: group not read by the station\n" << true;
        QTest::newRow("unwritable log")
            << QString(base).replace(QStringLiteral("LOG_FILE_PATH=station.log"),
                                     QStringLiteral("LOG_FILE_PATH=%1/no-such-folder/station.log"))
            << "stdout" << "logger. Can't open file for writing: %1/no-such-folder/station.log (No such file or directory)\n"
            << false;
    }
    void faultToldOnce()
    {
        QFETCH(QString, ini);
        QFETCH(QString, stream);
        QFETCH(QString, expected);
        QFETCH(bool, ini_warning);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        StationProcess station(dir.path());
        if (!ini.isEmpty())
            station.writeIni(ini.arg(dir.path()));
        station.writeScenario(QString());
        expected = expected.arg(dir.path());
        QVERIFY(station.start());
        const QString file = station.path(stream == QLatin1String("log") ? QStringLiteral("station.log")
                                                                         : QStringLiteral("stdout.txt"));
        const auto count = [&] { return readFile(file).count(expected.toUtf8()); };
        QVERIFY2(waitUntil([&] { return count() >= 1; }, 5000), qPrintable(QString::fromUtf8(readFile(file).right(2000))));
        // The station goes on and writes more; the fault is not told again.
        QVERIFY(waitUntil([&] { return readFile(file).contains("Ver. ") && readFile(file).contains("Downlink frequency"); },
                          30000));
        QCOMPARE(count(), 1);
        QVERIFY(station.terminate());
        QCOMPARE(count(), 1);
        if (ini_warning)
            QCOMPARE(readFile(station.path(QStringLiteral("stderr.txt"))).count(expected.toUtf8()), 1);
    }
};

QTEST_GUILESS_MAIN(tst_station_failures)
#include "tst_station_failures.moc"
