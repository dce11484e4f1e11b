// The text logger (file and standard output) and the event log "bsevent.log".
#include "LogText.h"
#include "StreamCapture.h"
#include "logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <thread>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

const QRegularExpression stampRe(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));

} // namespace

// Each test function gets a fresh object only once per run, so the one temporary folder is shared
// by every test and row. That is why each test builds its file names from its own name, data index
// or data tag: reused names would make rows read each other's leftovers.
class TestLogger : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Turns a bare file name into a path inside the temporary folder.
    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    // The kind column selects a branch of the switch in values(). The expected bytes must match
    // both standard output and the log file. The bool row expects "10" because true is written as
    // 1 and false as 0.
    void values_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("expected");
        // The text is given as a single-byte C string, and the expected bytes are its UTF-8 form,
        // so the logger re-encodes const char* input rather than copying it.
        QTest::newRow("const char* latin-1") << 0 << QByteArray("caf\xc3\xa9");
        QTest::newRow("QString") << 1 << QByteArray("\xd0\xaf text");
        QTest::newRow("QByteArray utf-8") << 2 << QByteArray("\xe2\x82\xac");
        QTest::newRow("char") << 3 << QByteArray("x");
        // unsigned char prints as its number, while plain char (row 3) prints as the character
        // itself.
        QTest::newRow("unsigned char as number") << 4 << QByteArray("65");
        QTest::newRow("bool") << 5 << QByteArray("10");
        QTest::newRow("short") << 6 << QByteArray("-32768");
        QTest::newRow("int") << 7 << QByteArray("-42");
        QTest::newRow("unsigned int") << 8 << QByteArray("4294967295");
        QTest::newRow("long") << 9 << QByteArray("-9000000000");
        QTest::newRow("unsigned long") << 10 << QByteArray("18446744073709551615");
        QTest::newRow("long long") << 11 << QByteArray("-9223372036854775808");
        QTest::newRow("quint64") << 12 << QByteArray("18446744073709551615");
        QTest::newRow("uint64_t") << 13 << QByteArray("12345678901234");
        QTest::newRow("float") << 14 << QByteArray("-110.5");
        // The double rows expect six significant digits, switching to exponent form at both ends:
        // 1234567.0 becomes 1.23457e+06.
        QTest::newRow("double small") << 15 << QByteArray("1e-07");
        QTest::newRow("double large") << 16 << QByteArray("1.23457e+06");
        QTest::newRow("quint16") << 17 << QByteArray("65535");
        // Chain trace: "A", then unsigned char 65 as "65", then true as "1", then 2.5 as "2.5",
        // then the line feed, giving "A6512.5\n". There are no separators between values.
        QTest::newRow("chain") << 18 << QByteArray("A6512.5\n");
    }
    void values()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, expected);
        // Each row writes to its own file so that rows do not append to each other's output.
        const QString file = path(QStringLiteral("values_%1.log").arg(kind));
        logger log(file);
        StreamCapture out(stdout, path(QStringLiteral("stdout_%1").arg(kind)));
        switch (kind) {
        case 0: log << "caf\xe9"; break;
        case 1: log << QStringLiteral("\u042f text"); break;
        case 2: log << QByteArray("\xe2\x82\xac"); break;
        case 3: log << 'x'; break;
        case 4: log << static_cast<unsigned char>(65); break;
        case 5: log << true << false; break;
        case 6: log << short(-32768); break;
        case 7: log << -42; break;
        case 8: log << 4294967295u; break;
        case 9: log << -9000000000L; break;
        case 10: log << 18446744073709551615UL; break;
        case 11: log << std::numeric_limits<long long>::min(); break;
        case 12: log << std::numeric_limits<quint64>::max(); break;
        case 13: log << uint64_t(12345678901234ULL); break;
        case 14: log << -110.5f; break;
        case 15: log << 1e-07; break;
        case 16: log << 1234567.0; break;
        case 17: log << quint16(65535); break;
        case 18: log << "A" << static_cast<unsigned char>(65) << true << 2.5 << "\n"; break;
        }
        QCOMPARE(out.text(), expected);
        QCOMPARE(readAll(file), expected);
    }

    // The file already holds "old\n" and the logger appends to it. Values streamed while logging
    // is off are dropped from both standard output and the file, and output resumes after
    // logoff(false).
    void valuesAppendAndLogOffDropsThem()
    {
        const QString file = path(QStringLiteral("off.log"));
        writeFile(file, "old\n");
        logger log(file);
        StreamCapture out(stdout, path(QStringLiteral("stdout_off")));
        log << "a";
        log.logoff(true);
        QVERIFY(log.isLogOff());
        log << "dropped" << 5;
        log.logoff(false);
        log << "b";
        QCOMPARE(out.text(), QByteArray("ab"));
        QCOMPARE(readAll(file), QByteArray("old\nab"));
    }

    void captureHoldsOrPassesLines_data()
    {
        QTest::addColumn<bool>("through");
        QTest::newRow("held back") << false;
        QTest::newRow("passed through") << true;
    }
    // "a\n" is written before capture starts, so it never reaches seen. Between capture(&seen,
    // through) and capture(nullptr, true), text goes into seen. It also reaches standard output
    // and the file only when through is true.
    void captureHoldsOrPassesLines()
    {
        QFETCH(bool, through);
        const QString file = path(QStringLiteral("capture_%1.log").arg(through));
        logger log(file);
        StreamCapture out(stdout, path(QStringLiteral("stdout_capture_%1").arg(through)));
        QString seen;
        log << "a\n";
        log.capture(&seen, through);
        log << "b " << 7 << "\n";
        log.capture(nullptr, true);
        log << "c\n";
        QCOMPARE(seen, QStringLiteral("b 7\n"));
        const QByteArray expected = through ? QByteArray("a\nb 7\nc\n") : QByteArray("a\nc\n");
        QCOMPARE(out.text(), expected);
        QCOMPARE(readAll(file), expected);
    }

    // The cause is told once with the system's reason, however many values and loggers fail on
    // that path; every value still reaches standard output. The empty path comes first: its
    // notice is given once per process.
    void unopenableFileReportsOnceOnStdout_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reason");
        // The empty path has no system reason, and its expected notice names no file.
        QTest::newRow("empty path") << QString() << QString();
        QTest::newRow("missing folder") << QStringLiteral("/nonexistent-folder-of-tolvar/x.log")
                                        << QStringLiteral("No such file or directory");
        // FOLDER is a marker replaced in the test by the temporary folder's path, which exists but
        // is a directory.
        QTest::newRow("a folder") << QStringLiteral("FOLDER") << QStringLiteral("Is a directory");
    }
    void unopenableFileReportsOnceOnStdout()
    {
        QFETCH(QString, file);
        QFETCH(QString, reason);
        if (file == QLatin1String("FOLDER"))
            file = dir.path();
        // Two loggers and three writes on the same failing path must still yield the notice only
        // once, followed by every value in order.
        StreamCapture out(stdout, path(QStringLiteral("stdout_fail")));
        {
            logger log(file);
            logger other(file);
            log << "lost " << 7 << "\n";
            other << "again\n";
            log << "and again\n";
        }
        // A non-empty path's notice embeds the path and the system's error text in parentheses.
        const QByteArray notice = file.isEmpty()
            ? QByteArray("logger. Can't open file for writing: (no log file path; standard output only)\n")
            : "logger. Can't open file for writing: " + file.toUtf8() + " (" + reason.toUtf8() + ")\n";
        QCOMPARE(out.text(), notice + "lost 7\nagain\nand again\n");
    }

    // After setLogpath, the first file keeps only "one" and the second gets only "two". Text is
    // not copied or moved between them. No line feeds are needed for either to be written.
    void logPathCanBeReplaced()
    {
        logger log(path(QStringLiteral("first.log")));
        StreamCapture out(stdout, path(QStringLiteral("stdout_replace")));
        log << "one";
        log.setLogpath(path(QStringLiteral("second.log")));
        QCOMPARE(log.getLogpath(), path(QStringLiteral("second.log")));
        log << "two";
        out.text();
        QCOMPARE(readAll(path(QStringLiteral("first.log"))), QByteArray("one"));
        QCOMPARE(readAll(path(QStringLiteral("second.log"))), QByteArray("two"));
    }

    // Several threads stream into one logger while another replaces its path: every value lands
    // whole in one of the two files.
    void concurrentWritersAndPathChanges()
    {
        logger log(path(QStringLiteral("c1.log")));
        StreamCapture out(stdout, path(QStringLiteral("stdout_conc")));
        // Each write is 11 bytes including the line feed. Two writers times 200 writes gives 400
        // lines.
        auto writer = [&log] {
            for (int i = 0; i < 200; ++i)
                log << "0123456789\n";
        };
        std::thread a(writer), b(writer);
        // Even i selects c2.log and odd i selects c1.log, so the path flips 50 times while the
        // writers run.
        std::thread c([&] {
            for (int i = 0; i < 50; ++i)
                log.setLogpath(path(i % 2 ? QStringLiteral("c1.log") : QStringLiteral("c2.log")));
        });
        a.join();
        b.join();
        c.join();
        out.text();
        const QByteArray all = readAll(path(QStringLiteral("c1.log"))) + readAll(path(QStringLiteral("c2.log")));
        // The count checks that no line was lost. The total size of 400 * 11 checks that none was
        // duplicated or split into stray bytes across the two files.
        QCOMPARE(all.count("0123456789\n"), 400);
        QCOMPARE(all.size(), 400 * 11);
    }

    // Loggers of one path share its file: lines of different objects stay in the order written.
    void loggersOfOnePathKeepOrder()
    {
        const QString file = path(QStringLiteral("shared.log"));
        StreamCapture out(stdout, path(QStringLiteral("stdout_shared")));
        logger a(file);
        logger b(file);
        // a and b alternate, so the file must read a0, b0, a1, b1 and so on. Any reordering
        // between the two objects fails the comparison.
        for (int i = 0; i < 50; ++i) {
            a << "a" << i << "\n";
            b << "b" << i << "\n";
        }
        out.text();
        QByteArray expected;
        for (int i = 0; i < 50; ++i)
            expected += "a" + QByteArray::number(i) + "\nb" + QByteArray::number(i) + "\n";
        QCOMPARE(readAll(file), expected);
    }

    // A log moved away or deleted (rotation) is written anew at its path within about a second;
    // what was written before the move stays in the moved file.
    void rotatedFileIsOpenedAgain_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("moved away") << true;
        QTest::newRow("deleted") << false;
    }
    void rotatedFileIsOpenedAgain()
    {
        QFETCH(bool, moved);
        const QString file = path(moved ? QStringLiteral("rot-moved.log") : QStringLiteral("rot-deleted.log"));
        StreamCapture out(stdout, path(QStringLiteral("stdout_rot")));
        logger log(file);
        log << "before\n";
        if (moved)
            QVERIFY(QFile::rename(file, file + QStringLiteral(".1")));
        else
            QVERIFY(QFile::remove(file));
        QElapsedTimer t;
        t.start();
        // The loop keeps logging every 20 ms until the file reappears, with a 10 second limit.
        // qWait also lets pending events run between writes.
        while (!QFile::exists(file) && t.elapsed() < 10000) {
            log << "after\n";
            QTest::qWait(20);
        }
        out.text();
        QVERIFY2(QFile::exists(file), "the log was not opened again at its path");
        // The reopened file must begin with "after\n", so nothing from before the move or deletion
        // is written into it again.
        QVERIFY(readAll(file).startsWith("after\n"));
        if (moved)
            QVERIFY(readAll(file + QStringLiteral(".1")).startsWith("before\n"));
    }

    // ---- event log ----

    void noEventAppendsStampedLine()
    {
        // The existing first line plays the role of the stamp line. An ordinary event is appended
        // after it and leaves it untouched.
        const QString ev = path(QStringLiteral("noevent.log"));
        writeFile(ev, "01.01.2020 00:00:00.000\n");
        logger log(QString{});
        log.logoff(true); // the event log does not depend on the text log
        log << levent(QStringLiteral("Connected to server"), ev);
        const QList<QByteArray> lines = readAll(ev).split('\n');
        // Splitting on the final line feed yields an empty third element, so three parts mean
        // exactly one line was added.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QByteArray("01.01.2020 00:00:00.000"));
        QVERIFY(lines[1].endsWith(":    Connected to server"));
        QVERIFY(stampRe.match(QString::fromUtf8(lines[1].left(23))).hasMatch());
        // The event line is a 23-character stamp, then ":    " (5 characters), then the
        // 19-character text, 47 in all.
        QCOMPARE(lines[1].size(), 23 + 5 + 19);
        QCOMPARE(lines[2], QByteArray());
    }

    void startSequences_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("stoppedPrefix");
        // Each row gives the file's content before START and the prefix expected on the stopped
        // line. With no file the prefix is empty. With a stamp line the prefix is that stamp. With
        // a 150-character first line only its first 100 characters are used.
        QTest::newRow("no file") << QByteArray() << QByteArray();
        QTest::newRow("stamp line") << QByteArray("02.03.2021 04:05:06.789\nold event\n")
                                    << QByteArray("02.03.2021 04:05:06.789");
        QTest::newRow("first line over 100 chars") << QByteArray(150, 'x') + "\n" << QByteArray(100, 'x');
    }
    void startSequences()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, stoppedPrefix);
        // The data tag makes the file name unique per row.
        const QString ev = path(QStringLiteral("start_%1.log").arg(QTest::currentDataTag()));
        if (!before.isEmpty())
            writeFile(ev, before);
        logger log(QString{});
        log << levent(levent::START, ev);
        const QByteArray after = readAll(ev);
        // START only appends: the earlier content must stay as it was, byte for byte.
        QVERIFY(after.startsWith(before));
        // START adds two lines: a stopped line carrying the old first-line stamp and a started
        // line with the current time. The trailing line feed makes the third part empty.
        const QList<QByteArray> added = after.mid(before.size()).split('\n');
        QCOMPARE(added.size(), 3);
        QCOMPARE(added[0], stoppedPrefix + ":    TOLVAR stopped");
        QVERIFY(added[1].endsWith(":    TOLVAR started"));
        QVERIFY(stampRe.match(QString::fromUtf8(added[1].left(23))).hasMatch());
        QCOMPARE(added[2], QByteArray());
    }

    // UPDATE rewrites the 23-character stamp at the start of the file. The file size and
    // everything from byte 24 on stay the same, and byte 23 is still the line feed.
    void updateOverwritesStampInPlace()
    {
        const QString ev = path(QStringLiteral("update.log"));
        const QByteArray rest = "01.01.2020 00:00:01.000:    TOLVAR stopped\n01.01.2020 00:00:02.000:    TOLVAR started\n";
        writeFile(ev, "01.01.2020 00:00:00.000\n" + rest);
        logger log(QString{});
        log << levent(levent::UPDATE, ev);
        const QByteArray after = readAll(ev);
        QCOMPARE(after.size(), 24 + rest.size());
        QCOMPARE(after.mid(24), rest);
        // The new stamp must differ from the old one, a date that can no longer be the current
        // time.
        QVERIFY(after.left(23) != "01.01.2020 00:00:00.000");
        QVERIFY(stampRe.match(QString::fromUtf8(after.left(23))).hasMatch());
        QCOMPARE(after.at(23), '\n');
    }

    // A fresh log begun by START has a short first line: UPDATE replaces that line and keeps the
    // started line intact; the next START then carries the renewed stamp.
    void updateAfterStartOnFreshFile()
    {
        // The file does not exist, so START writes a stopped line with an empty stamp: only ":
        // TOLVAR stopped", 19 characters.
        const QString ev = path(QStringLiteral("fresh.log"));
        logger log(QString{});
        log << levent(levent::START, ev);
        const QList<QByteArray> started = readAll(ev).split('\n');
        QCOMPARE(started[0], QByteArray(":    TOLVAR stopped"));
        // Although the first line is shorter than a stamp, UPDATE replaces it with a full stamp
        // line without eating into the started line after it.
        log << levent(levent::UPDATE, ev);
        QList<QByteArray> lines = readAll(ev).split('\n');
        QCOMPARE(lines.size(), 3);
        QVERIFY(stampRe.match(QString::fromUtf8(lines[0])).hasMatch());
        QCOMPARE(lines[1], started[1]);
        const QByteArray renewed = lines[0];
        // The later UPDATE renews lines[0] again. The event and the next START are then appended,
        // and the START's stopped line must carry that latest stamp.
        log << levent(levent::UPDATE, ev);
        log << levent(QStringLiteral("Door opened"), ev);
        log << levent(levent::START, ev);
        lines = readAll(ev).split('\n');
        // Expected layout: stamp, first started line, "Door opened", stopped with stamp, started
        // again, and the empty part after the last line feed, six in all.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[1], started[1]);
        QVERIFY(lines[2].endsWith(":    Door opened"));
        QVERIFY(lines[3].startsWith(lines[0] + ":    TOLVAR stopped"));
        QVERIFY(lines[4].endsWith(":    TOLVAR started"));
        Q_UNUSED(renewed);
    }

    void updateOnMissingOrEmptyFileWritesStamp_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing") << false;
        QTest::newRow("empty") << true;
    }
    // Whether the file is missing or zero bytes long, UPDATE leaves exactly a stamp plus a line
    // feed, 24 bytes.
    void updateOnMissingOrEmptyFileWritesStamp()
    {
        QFETCH(bool, exists);
        const QString ev = path(QStringLiteral("upd_%1.log").arg(exists));
        if (exists)
            writeFile(ev, QByteArray());
        logger log(QString{});
        log << levent(levent::UPDATE, ev);
        const QByteArray after = readAll(ev);
        QCOMPARE(after.size(), 24);
        QVERIFY(stampRe.match(QString::fromUtf8(after.left(23))).hasMatch());
    }

    // An event, an UPDATE and a START all fail on a folder that does not exist. Unlike the text
    // log, nothing is printed on standard output, and no file is created.
    void unopenableEventLogIsSilent()
    {
        const QString ev = QStringLiteral("/nonexistent-folder-of-tolvar/bsevent.log");
        logger log(path(QStringLiteral("silent.log")));
        StreamCapture out(stdout, path(QStringLiteral("stdout_silent")));
        log << levent(QStringLiteral("x"), ev) << levent(levent::UPDATE, ev) << levent(levent::START, ev);
        QCOMPARE(out.text(), QByteArray());
        QVERIFY(!QFile::exists(ev));
    }

    // Writers on two threads through two logger objects: UPDATEs and events never tear a line.
    void eventWritersOnSeveralThreads()
    {
        const QString ev = path(QStringLiteral("threads.log"));
        logger first(QString{}), second(QString{});
        // This first UPDATE creates the stamp line that the threads' UPDATEs then rewrite in
        // place.
        first << levent(levent::UPDATE, ev);
        auto run = [&ev](logger* log, const char* text) {
            for (int i = 0; i < 100; ++i) {
                *log << levent(QString::fromLatin1(text), ev);
                *log << levent(levent::UPDATE, ev);
            }
        };
        std::thread a(run, &first, "from reader"), b(run, &second, "from main");
        a.join();
        b.join();
        const QList<QByteArray> lines = readAll(ev).split('\n');
        // One stamp line, then 100 events from each of the two threads, then the empty part after
        // the last line feed: 1 + 200 + 1 = 202.
        QCOMPARE(lines.size(), 202);
        QVERIFY(stampRe.match(QString::fromUtf8(lines[0])).hasMatch());
        int reader = 0, main = 0;
        for (int i = 1; i < 201; ++i) {
            // Each event line must start with a whole stamp. A torn write from the other thread
            // would break the match, and the line is printed on failure.
            QVERIFY2(stampRe.match(QString::fromUtf8(lines[i].left(23))).hasMatch(), lines[i].constData());
            reader += lines[i].endsWith(":    from reader");
            main += lines[i].endsWith(":    from main");
        }
        QCOMPARE(reader, 100);
        QCOMPARE(main, 100);
    }

    // Texts from outside keep at most 4096 characters in a log line, and say how many more there were.
    void boundedTexts_data()
    {
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QString>("expected");
        const QString a4095(4095, QLatin1Char('a'));
        QTest::newRow("short") << QStringList{"abc"} << "abc";
        QTest::newRow("4096 characters") << QStringList{a4095 + "b"} << a4095 + "b";
        // 4095 'a' plus "bc" is 4097 characters. The first 4096 are kept and one is reported as
        // left out.
        QTest::newRow("4097 characters") << QStringList{a4095 + "bc"} << a4095 + "b [1 characters left out]";
        // Parts add up to 3000 + 2000 + 1 = 5001 characters. The first 4096 are kept, all 3000 x
        // and 1096 y, and 5001 - 4096 = 905 are left out.
        QTest::newRow("parts across the bound") << QStringList{QString(3000, 'x'), QString(2000, 'y'), "z"}
                                                << QString(3000, 'x') + QString(1096, 'y') + " [905 characters left out]";
        // The four UTF-8 bytes form one character stored as two UTF-16 units at positions 4095 and
        // 4096. Keeping only the first unit would split the pair, so the cut falls at 4095, and
        // the pair plus "z" count as 3 left out.
        QTest::newRow("surrogate pair at the bound")
            << QStringList{a4095 + QString::fromUtf8("\xF0\x9F\x93\xA1") + "z"} << a4095 + " [3 characters left out]";
    }
    void boundedTexts()
    {
        QFETCH(QStringList, parts);
        QFETCH(QString, expected);
        LogText text;
        for (const QString& part : parts)
            text.append(part);
        QCOMPARE(text.text(), expected);
        // LogText::cut is checked only for single-part rows, since it takes one string and must
        // agree with appending that string alone.
        if (parts.size() == 1)
            QCOMPARE(LogText::cut(parts.first()), expected);
    }

    // A peer's text cannot forge a line of the log or reach the terminal that follows it.
    void escapedTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Printable text and a literal backslash sequence pass unchanged, so only real control
        // characters are escaped.
        QTest::newRow("printable") << "heartbeat ~ \u00e9 \\x41" << "heartbeat ~ \u00e9 \\x41";
        QTest::newRow("line feed and stamp") << "hb\n2026.12.11 09:00:00.000 FORGED" << "hb\\x0A2026.12.11 09:00:00.000 FORGED";
        QTest::newRow("carriage return") << "a\rb" << "a\\x0Db";
        QTest::newRow("escape sequence") << "\x1b[2J" << "\\x1B[2J";
        QTest::newRow("nul, tab, DEL") << QString::fromLatin1("a\0b\tc\x7f", 6) << "a\\x00b\\x09c\\x7F";
        // The edges of each escaped range, and the characters just outside them.
        QTest::newRow("0x1F escaped, space stays") << QString::fromLatin1("a\x1f b") << "a\\x1F b";
        QTest::newRow("DEL escaped, 0x7E stays") << QString::fromLatin1("~\x7f") << "~\\x7F";
        QTest::newRow("C1 controls 0x80, 0x9B, 0x9F")
            << QString(QChar(0x80)) + QChar(0x9B) + QStringLiteral("[2J") + QChar(0x9F) << "\\u0080\\u009B[2J\\u009F";
        QTest::newRow("0xA0 and 0xFF stay") << QString(QChar(0xA0)) + QChar(0xFF) << QString(QChar(0xA0)) + QChar(0xFF);
        // Line and paragraph separators are escaped as well. Their neighbours, 0x2027 and 0x202A
        // in the next row, must stay.
        QTest::newRow("line and paragraph separators")
            << QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b") + QChar(0x2029) << "a\\u2028b\\u2029";
        QTest::newRow("0x2027 and 0x202A stay") << QString(QChar(0x2027)) + QChar(0x202A) << QString(QChar(0x2027)) + QChar(0x202A);
    }
    void escapedTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(LogText::escaped(text), expected);
    }

    // The event log's file name is fixed in the constant fnameEventLog.
    void eventLogName() { QCOMPARE(QString::fromLatin1(fnameEventLog), QStringLiteral("bsevent.log")); }
};

// The tests run with a core application and no GUI. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
