// Broker link without a broker: routing keys, what is kept while the link is down, the main
// link's backup before the first connection and the shutdown save. The link's client points
// at a closed loopback port, so it never connects.
#include "ManualQueueClock.h"
#include "RecordingHostCommandRunner.h"
#include "messque.h"
#include "rabbit_man.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const char* const kNowhere = "amqp://guest:guest@127.0.0.1:1/%2F";

QString sqliteCount(const QString& file)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), file, QStringLiteral("SELECT count(*) FROM messages;")});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class tst_rabbit_man : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    ManualQueueClock clock;

    std::unique_ptr<rabbit_man> makeLink(const QString& id, const QString& backup, bool save,
                                         bool dl = false, bool cmd = false)
    {
        return std::make_unique<rabbit_man>(id, QString::fromLatin1(kNowhere), QStringLiteral("ex"),
                                            QStringLiteral("/"), QStringLiteral("k"),
                                            dir.filePath(backup), dir.filePath(QStringLiteral("link.log")),
                                            true, dl, cmd, save);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir::setCurrent(dir.path()));
        HostCommandRunner::setDefaultRunner(std::make_shared<RecordingHostCommandRunner>());
    }

    void routingKey_data()
    {
        QTest::addColumn<QString>("baseId");
        QTest::addColumn<int>("shards");
        QTest::addColumn<QString>("key");
        QTest::newRow("one shard") << "1234" << 1 << "k";
        QTest::newRow("no shards") << "1234" << 0 << "k";
        QTest::newRow("four shards") << "1234" << 4 << "k_2";
        QTest::newRow("three shards, id 7") << "7" << 3 << "k_1";
        QTest::newRow("id that is not a number") << "abc" << 4 << "k_0";
        QTest::newRow("empty id") << "" << 2 << "k_0";
        QTest::newRow("negative id keeps the sign") << "-7" << 3 << "k_-1";
    }
    void routingKey()
    {
        QFETCH(QString, baseId);
        QFETCH(int, shards);
        QFETCH(QString, key);
        auto link = makeLink(baseId, QStringLiteral("rk.db3"), false);
        link->set_pub_shard_num(shards);
        QCOMPARE(link->get_full_routing_key(), key);
    }

    // A URL the client cannot read as amqp or amqps leaves the link down, with one log line: the
    // client would otherwise connect to localhost as guest.
    void brokerUrlChecked_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("why");
        QTest::newRow("amqp") << QString::fromLatin1(kNowhere) << QString();
        QTest::newRow("amqps") << "amqps://u:p@127.0.0.1:1//" << QString();
        QTest::newRow("password split by a raw at sign") << "amqp://u:x@127.0.0.1:1/@h//" << QString();
        QTest::newRow("other scheme") << "http://u:p@127.0.0.1:1//" << "scheme \"http\" is neither amqp nor amqps";
        // The client takes text it cannot read as a URL for a web address.
        QTest::newRow("no scheme") << "u:p@127.0.0.1:1" << "scheme \"http\" is neither amqp nor amqps";
        QTest::newRow("raw hash in the password") << "amqp://u:a#b@127.0.0.1:1//"
                                                  << "scheme \"http\" is neither amqp nor amqps";
        QTest::newRow("no host") << "amqp:///" << "no host";
        QTest::newRow("empty") << "" << "empty URL";
    }
    void brokerUrlChecked()
    {
        QFETCH(QString, url);
        QFETCH(QString, why);
        QString problem;
        QCOMPARE(rabbit_man::check_broker_url(url, &problem), why.isEmpty());
        QCOMPARE(problem, why);

        const QString logFile = dir.filePath(QStringLiteral("url.log"));
        QFile::remove(logFile);
        rabbit_man link(QStringLiteral("1"), url, QStringLiteral("ex"), QStringLiteral("/"), QStringLiteral("k"),
                        dir.filePath(QStringLiteral("url.db3")), logFile, true, false, false, false);
        link.reconnect();
        QTest::qWait(200);
        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(int(text.count("Broker URL refused")), why.isEmpty() ? 0 : 1);
        QVERIFY(!link.isConnected());
    }

    // Down link: every record is kept, with or without a station id; empty ones are refused;
    // direct publishing does nothing.
    void keepsRecordsWhileDown_data()
    {
        QTest::addColumn<QString>("baseId");
        QTest::newRow("station id") << "77";
        QTest::newRow("empty station id") << "";
    }
    void keepsRecordsWhileDown()
    {
        QFETCH(QString, baseId);
        auto link = makeLink(baseId, QStringLiteral("down.db3"), false, true, true);
        QVERIFY(!link->isConnected());
        link->queue_string("{\"seq\":1}");
        link->queue_string("{\"seq\":2}");
        link->queue_string(QByteArray(""));
        link->queue_string(QByteArray());
        QCOMPARE(link->outgoing_queue().size(), 2);
        link->publish_string("{\"reply\":1}", QStringLiteral("someone"));
        link->publish_string(QByteArray(), QStringLiteral("someone"));
        QCOMPARE(link->outgoing_queue().size(), 2);
        QSignalSpy lost(link.get(), &rabbit_man::conn_lost);
        QVERIFY(link->reconnect_if_disconnected());
        QVERIFY(lost.count() >= 1);
        QCOMPARE(link->outgoing_queue().size(), 2);
    }

    // A reply that cannot go out says so in the link's log instead of vanishing: a routing key
    // (the request's "sender") over AMQP's 255 bytes can never be sent, and a down link
    // sends nothing.
    void unsentRepliesLogged_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("300 characters") << QString(300, 'r')
                                        << QByteArray("Reply not sent: its routing key (the request's \"sender\") is 300 bytes long, more than 255\n");
        QTest::newRow("128 characters of 2 bytes")
            << QString(128, QChar(0xe9)) << QByteArray("Reply not sent: its routing key (the request's \"sender\") is 256 bytes long");
        QTest::newRow("255 characters, link down") << QString(255, 'r') << QByteArray("Reply not sent: the link is not connected\n");
    }
    void unsentRepliesLogged()
    {
        QFETCH(QString, sender);
        QFETCH(QByteArray, logged);
        const QString logFile = dir.filePath(QStringLiteral("link.log"));
        QFile::remove(logFile);
        auto link = makeLink(QStringLiteral("8"), QStringLiteral("reply.db3"), false, true, true);
        link->publish_string("{\"cmd_id\":\"1\"}", sender);
        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(int(text.count("Reply not sent")), 1);
        QVERIFY2(text.contains(logged), text.constData());
        QVERIFY(!text.contains(sender.left(200).toUtf8()));
        QCOMPARE(link->outgoing_queue().size(), 0);
    }

    // A station that boots without network: the main link keeps aged records in its backup,
    // an extra link that has never connected drops them.
    void agedBeforeFirstConnection_data()
    {
        QTest::addColumn<bool>("mainLink");
        QTest::addColumn<QString>("rows");
        QTest::newRow("main link") << true << "2";
        QTest::newRow("extra link") << false << "0";
    }
    void agedBeforeFirstConnection()
    {
        QFETCH(bool, mainLink);
        QFETCH(QString, rows);
        const QString file = QStringLiteral("boot-%1.db3").arg(mainLink);
        auto link = makeLink(QStringLiteral("5"), file, true);
        link->set_main_link(mainLink);
        link->outgoing_queue().setClock(&clock);
        link->queue_string("{\"seq\":1}");
        link->queue_string("{\"seq\":2}");
        clock.advance(qint64(messque::kSaveAgeSec) * 1000);
        link->outgoing_queue().saveMain();
        QCOMPARE(link->outgoing_queue().size(), 0);
        QCOMPARE(sqliteCount(dir.filePath(file)), rows);
    }

    // Orderly shutdown: a link that saves to disk writes everything not yet confirmed.
    void shutdownSave_data()
    {
        QTest::addColumn<bool>("save");
        QTest::addColumn<int>("written");
        QTest::newRow("saving on") << true << 3;
        QTest::newRow("saving off") << false << 0;
    }
    void shutdownSave()
    {
        QFETCH(bool, save);
        QFETCH(int, written);
        const QString file = QStringLiteral("stop-%1.db3").arg(save);
        {
            auto link = makeLink(QStringLiteral("5"), file, save);
            for (int i = 0; i < 3; ++i)
                link->queue_string(QByteArray("{\"seq\":") + QByteArray::number(i) + "}");
            QCOMPARE(link->save_unconfirmed_to_disk(), written);
        }
        if (save) {
            QCOMPARE(sqliteCount(dir.filePath(file)), QStringLiteral("3"));
            auto again = makeLink(QStringLiteral("5"), file, true);
            QVERIFY(!again->outgoing_queue().isEmpty());
            QCOMPARE(again->outgoing_queue().size(), 3);
        } else {
            QVERIFY(!QFile::exists(dir.filePath(file)));
        }
    }

    void setLogpathReachesTheQueue()
    {
        auto link = makeLink(QStringLiteral("5"), QStringLiteral("lp.db3"), false);
        link->setLogpath(dir.filePath(QStringLiteral("other.log")));
        QCOMPARE(link->outgoing_queue().getLogpath(), dir.filePath(QStringLiteral("other.log")));
        QCOMPARE(link->getLogpath(), dir.filePath(QStringLiteral("other.log")));
    }
};

QTEST_GUILESS_MAIN(tst_rabbit_man)
#include "tst_rabbit_man.moc"
