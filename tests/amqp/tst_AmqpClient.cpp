// The AMQP client against a scripted peer in the same process: handshake and negotiation,
// heartbeats, closing in both directions, reconnect delays, channels, publishing with confirms,
// consuming, and what happens to malformed input.
#include <QtTest>

#include "AmqpChannel.h"
#include "AmqpClient.h"
#include "AmqpClient_p.h"
#include "AmqpExchange.h"
#include "AmqpQueue.h"
#include "AmqpTable.h"
#include "FakeBroker.h"

using B = FakeBroker;

namespace {

constexpr int waitMs = 15000;

AmqpTable readTable(QDataStream& in)
{
    AmqpTable t;
    in >> t;
    return t;
}

// A connected client with an exchange on channel 1 and a consuming queue on channel 2.
struct Session {
    FakeBroker broker;
    AmqpClient client;
    AmqpExchange* exchange = nullptr;
    AmqpQueue* queue = nullptr;

    bool connect(quint16 heartbeat = 0, quint32 frameMax = 131072)
    {
        client.connectToHost(QHostAddress::LocalHost, broker.port());
        if (!broker.handshake(0, frameMax, heartbeat))
            return false;
        return QTest::qWaitFor([&] { return client.isConnected(); }, waitMs);
    }

    // Answers every channel.open still unanswered.
    bool openChannels(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int idx = broker.waitForMethod(20, 10);
            if (idx < 0)
                return false;
            broker.sendMethod(broker.frames.at(idx).channel, 20, 11, B::longStr(""));
        }
        return true;
    }

    bool withChannels()
    {
        if (!connect())
            return false;
        exchange = client.createExchange(QStringLiteral("ex"));
        queue = client.createQueue(QStringLiteral("q"));
        if (!openChannels(2))
            return false;
        if (!QTest::qWaitFor([&] { return exchange->isOpen() && queue->isOpen(); }, waitMs))
            return false;
        if (!queue->consume(0) || broker.waitForMethod(60, 20) < 0)
            return false;
        broker.sendMethod(2, 60, 21, B::shortStr("ctag"));
        return QTest::qWaitFor([&] { return queue->isConsuming(); }, waitMs);
    }

    static QByteArray deliver(quint16 channel, const QByteArray& tag, quint64 deliveryTag, const QByteArray& body)
    {
        return B::method(channel, 60, 60, B::shortStr(tag) + B::u64(deliveryTag) + B::u8(0) + B::shortStr("ex") + B::shortStr("rk"))
               + B::header(channel, quint64(body.size())) + (body.isEmpty() ? QByteArray() : B::frame(3, channel, body));
    }

    // The reply code of the connection.close the client sent, or -1.
    int closeCode(int ms = waitMs)
    {
        const int idx = broker.waitForMethod(10, 50, ms);
        if (idx < 0)
            return -1;
        QDataStream in(broker.frames.at(idx).args());
        quint16 code = 0;
        in >> code;
        return code;
    }
};

} // namespace

class tst_AmqpClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Amqp::registerMetaTypes(); }
    void urlParsing_data();
    void urlParsing();
    void handshake();
    void negotiation_data();
    void negotiation();
    void virtualHostSetAfterConnect();
    void unsupportedMechanismDropsSocket();
    void silentBrokerIsDropped();
    void brokerHeartbeatsKeepConnection();
    void brokerClose_data();
    void brokerClose();
    void forcedCloseReconnects();
    void droppedAfterLoginIsAuthFailure_data();
    void droppedAfterLoginIsAuthFailure();
    void orderlyClose();
    void closeOkTimeoutAbortsSocket_data();
    void closeOkTimeoutAbortsSocket();
    void reconnectDelays();
    void malformedInput_data();
    void malformedInput();
    void framesSplitAndJoined();
    void channelNumbering();
    void channelOpensOnConnect();
    void qosHeldBackUntilOpen();
    void brokerClosesChannel();
    void confirms_data();
    void confirms();
    void confirmsRestartAfterDisconnect();
    void publishEncoding();
    void publishSlicesBody_data();
    void publishSlicesBody();
    void publishRefusesLongShortString();
    void queueRequests();
    void deliveries();
    void bodyOverLimitIsNotKept();
    void disconnectDropsStoredMessages();
    void blockedAndWriteBuffer();
};

void tst_AmqpClient::urlParsing_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("ssl");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("vhost");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("amqps slash") << "amqps://u:p@127.0.0.1/" << true << 5671 << "127.0.0.1" << "/" << "u" << "p";
    QTest::newRow("amqp port and vhost") << "amqp://127.0.0.1:5673/station" << false << 5673 << "127.0.0.1"
                                         << "station" << "" << "";
    QTest::newRow("amqp bare") << "amqp://127.0.0.1" << false << 5672 << "127.0.0.1" << "" << "" << "";
    QTest::newRow("encoded") << "amqp://us%40er:p%2Fw@127.0.0.1:5674/%2F" << false << 5674 << "127.0.0.1" << "/"
                             << "us@er" << "p/w";
    QTest::newRow("double slash") << "amqp://a:b@127.0.0.1:5675//" << false << 5675 << "127.0.0.1" << "/" << "a" << "b";
    QTest::newRow("wrong scheme keeps settings") << "http://x:y@10.0.0.1:80/v" << false << 1 << "127.0.0.1" << "kept"
                                                 << "guest" << "guest";
}

void tst_AmqpClient::urlParsing()
{
    QFETCH(QString, url);
    QFETCH(bool, ssl);
    QFETCH(int, port);
    QFETCH(QString, host);
    QFETCH(QString, vhost);
    QFETCH(QString, user);
    QFETCH(QString, password);

    AmqpClient client;
    client.setPort(1); // a port nothing listens on
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setVirtualHost(QStringLiteral("kept"));
    client.connectToHost(url);
    QCOMPARE(AmqpClientPrivate::get(&client)->useSsl, ssl);
    QCOMPARE(int(client.port()), port);
    QCOMPARE(client.host(), host);
    QCOMPARE(client.virtualHost(), vhost);
    QCOMPARE(client.username(), user);
    QCOMPARE(client.password(), password);
    client.abort();
}

void tst_AmqpClient::handshake()
{
    FakeBroker broker;
    AmqpClient client;
    client.setUsername(QStringLiteral("station"));
    client.setPassword(QString::fromUtf8("p\xC3\xA4ss"));
    client.setVirtualHost(QStringLiteral("vexa"));
    client.addCustomProperty(QStringLiteral("product"), QStringLiteral("TOLVAR"));
    QSignalSpy connectedSpy(&client, &AmqpClient::connected);
    client.connectToHost(QHostAddress::LocalHost, broker.port());
    QVERIFY(broker.handshake(0, 131072, 0));

    const int startOk = broker.waitForMethod(10, 11, 0) >= 0 ? 0 : 0;
    Q_UNUSED(startOk)
    FakeBroker::Frame start;
    for (const auto& f : broker.frames) {
        if (f.type == 1 && f.classId() == 10 && f.methodId() == 11)
            start = f;
    }
    QDataStream in(start.args());
    const AmqpTable props = readTable(in);
    QCOMPARE(props.value(QStringLiteral("version")).toString(), QStringLiteral("0.5.0"));
    QVERIFY(props.value(QStringLiteral("platform")).toString().startsWith(QStringLiteral("Qt 5.")));
    const QVariantHash caps = props.value(QStringLiteral("capabilities")).toHash();
    QCOMPARE(caps.value(QStringLiteral("authentication_failure_close")), QVariant(true));
    QCOMPARE(caps.value(QStringLiteral("connection.blocked")), QVariant(true));
    QCOMPARE(AmqpFrame::readShortString(in), QStringLiteral("AMQPLAIN"));
    const AmqpTable login = readTable(in);
    QCOMPARE(login.size(), 2);
    QCOMPARE(login.value(QStringLiteral("LOGIN")).toString(), QStringLiteral("station"));
    QCOMPARE(login.value(QStringLiteral("PASSWORD")).toString(), QString::fromUtf8("p\xC3\xA4ss"));
    QCOMPARE(AmqpFrame::readShortString(in), QStringLiteral("en_US"));
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    // The custom "product" goes out as a second entry after the built-in one.
    QVERIFY(start.args().count("\x07product") == 2);

    FakeBroker::Frame open;
    for (const auto& f : broker.frames) {
        if (f.type == 1 && f.classId() == 10 && f.methodId() == 40)
            open = f;
    }
    QCOMPARE(open.args(), QByteArray("\x04vexa\x00\x00", 7));
    QTRY_COMPARE_WITH_TIMEOUT(connectedSpy.count(), 1, waitMs);
    QVERIFY(client.isConnected());
}

void tst_AmqpClient::negotiation_data()
{
    QTest::addColumn<int>("clientFrameMax");
    QTest::addColumn<int>("brokerFrameMax");
    QTest::addColumn<int>("expectedFrameMax");
    QTest::addColumn<int>("clientChannelMax");
    QTest::addColumn<int>("brokerChannelMax");
    QTest::addColumn<int>("expectedChannelMax");
    QTest::addColumn<int>("clientHeartbeat");
    QTest::addColumn<int>("brokerHeartbeat");
    QTest::addColumn<int>("expectedHeartbeat");

    // Changed vector: the smaller frame-max wins (the client used to keep 131072 against 4096).
    QTest::newRow("broker 4096") << -1 << 4096 << 4096 << 0 << 2047 << 2047 << 0 << 60 << 60;
    QTest::newRow("setFrameMax(0) takes 4096") << 0 << 4096 << 4096 << 0 << 0 << 0 << 0 << 0 << 0;
    QTest::newRow("setFrameMax(100) gives 4096") << 100 << 131072 << 4096 << 0 << 0 << 0 << 0 << 0 << 0;
    QTest::newRow("broker no limit") << -1 << 0 << 131072 << 10 << 0 << 10 << 0 << 0 << 0;
    QTest::newRow("client smaller") << 8192 << 131072 << 8192 << 5 << 2047 << 5 << 2 << 60 << 2;
    QTest::newRow("channel max 65535") << -1 << 131072 << 131072 << 0 << 65535 << 65535 << 0 << 65535 << 65535;
}

void tst_AmqpClient::negotiation()
{
    QFETCH(int, clientFrameMax);
    QFETCH(int, brokerFrameMax);
    QFETCH(int, expectedFrameMax);
    QFETCH(int, clientChannelMax);
    QFETCH(int, brokerChannelMax);
    QFETCH(int, expectedChannelMax);
    QFETCH(int, clientHeartbeat);
    QFETCH(int, brokerHeartbeat);
    QFETCH(int, expectedHeartbeat);

    FakeBroker broker;
    AmqpClient client;
    if (clientFrameMax >= 0)
        client.setFrameMax(clientFrameMax);
    client.setChannelMax(quint16(clientChannelMax));
    client.setHeartbeatDelay(quint16(clientHeartbeat));
    client.connectToHost(QHostAddress::LocalHost, broker.port());
    QVERIFY(broker.handshake(quint16(brokerChannelMax), quint32(brokerFrameMax), quint16(brokerHeartbeat)));
    FakeBroker::Frame tuneOk;
    for (const auto& f : broker.frames) {
        if (f.type == 1 && f.classId() == 10 && f.methodId() == 31)
            tuneOk = f;
    }
    QCOMPARE(tuneOk.args(), B::u16(quint16(expectedChannelMax)) + B::u32(quint32(expectedFrameMax)) + B::u16(quint16(expectedHeartbeat)));
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), waitMs);
    QCOMPARE(client.frameMax(), expectedFrameMax);
    QCOMPARE(int(client.channelMax()), expectedChannelMax);
    QCOMPARE(int(client.heartbeatDelay()), expectedHeartbeat);
    client.setFrameMax(200000); // refused while connected
    QCOMPARE(client.frameMax(), expectedFrameMax);
}

void tst_AmqpClient::virtualHostSetAfterConnect()
{
    FakeBroker broker;
    AmqpClient client;
    client.connectToHost(QStringLiteral("amqp://u:p@127.0.0.1:%1/fromurl").arg(broker.port()));
    client.setVirtualHost(QStringLiteral("later"));
    QVERIFY(broker.handshake());
    const int idx = broker.countMethods(10, 40) == 1 ? 0 : -1;
    QCOMPARE(idx, 0);
    for (const auto& f : broker.frames) {
        if (f.type == 1 && f.classId() == 10 && f.methodId() == 40)
            QCOMPARE(f.args(), QByteArray("\x05later\x00\x00", 8));
    }
}

void tst_AmqpClient::unsupportedMechanismDropsSocket()
{
    FakeBroker broker;
    AmqpClient client;
    QSignalSpy errorSpy(&client, QOverload<Amqp::Error>::of(&AmqpClient::error));
    client.connectToHost(QHostAddress::LocalHost, broker.port());
    QVERIFY(broker.waitForClient());
    QVERIFY(broker.waitForProtocolHeader());
    broker.sendMethod(0, 10, 10, B::u8(0) + B::u8(9) + B::u32(0) + B::longStr("PLAIN") + B::longStr("en_US"));
    QVERIFY(broker.waitForPeerClosed());
    QCOMPARE(broker.countMethods(10, 11), 0);
    QCOMPARE(broker.countMethods(10, 50), 0);
    QCOMPARE(errorSpy.count(), 0);
    QVERIFY(!client.isConnected());
}

void tst_AmqpClient::silentBrokerIsDropped()
{
    Session s;
    s.client.setAutoReconnect(true, 60000);
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    QVERIFY(s.connect(1));
    // The peer keeps its socket open and says nothing: after two intervals the client gives up.
    QTRY_VERIFY_WITH_TIMEOUT(disconnectedSpy.count() >= 1, 30000);
    QVERIFY(!s.client.isConnected());
    QVERIFY(s.broker.waitForPeerClosed());
    QVERIFY(s.client.errorString().contains(QStringLiteral("heartbeat")));
    QVERIFY(AmqpClientPrivate::get(&s.client)->reconnectTimer->isActive());
}

void tst_AmqpClient::brokerHeartbeatsKeepConnection()
{
    Session s;
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    QSignalSpy heartbeatSpy(&s.client, &AmqpClient::heartbeat);
    QVERIFY(s.connect(1));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 4000) {
        s.broker.sendRaw(B::frame(8, 0, QByteArray()));
        QTest::qWait(300);
    }
    QCOMPARE(disconnectedSpy.count(), 0);
    QVERIFY(s.client.isConnected());
    QVERIFY(heartbeatSpy.count() >= 5);
    // Heartbeat 1 s: one goes out on every tick whatever else was sent (half of 1 s is 0 s).
    const auto sent = std::count_if(s.broker.frames.cbegin(), s.broker.frames.cend(),
                                    [](const FakeBroker::Frame& f) { return f.type == 8 && f.channel == 0; });
    QVERIFY2(sent >= 2, qPrintable(QString::number(sent)));
}

void tst_AmqpClient::brokerClose_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("403") << 403;
    QTest::newRow("530") << 530;
    QTest::newRow("200") << 200;
}

void tst_AmqpClient::brokerClose()
{
    QFETCH(int, code);
    Session s;
    QVERIFY(s.connect());
    QSignalSpy errorSpy(&s.client, QOverload<Amqp::Error>::of(&AmqpClient::error));
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    s.broker.sendMethod(0, 10, 50, B::u16(quint16(code)) + B::shortStr("BYE") + B::u16(0) + B::u16(0));
    QVERIFY(s.broker.waitForMethod(10, 51) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(errorSpy.count(), 1, waitMs);
    QCOMPARE(errorSpy.at(0).at(0).value<Amqp::Error>(), Amqp::Error(code));
    QCOMPARE(s.client.errorString(), QStringLiteral("BYE"));
    QVERIFY(!s.client.isConnected());
    QVERIFY(s.broker.waitForPeerClosed());
    // One notice at the close, one when the socket goes.
    QTRY_COMPARE_WITH_TIMEOUT(disconnectedSpy.count(), 2, waitMs);
}

void tst_AmqpClient::forcedCloseReconnects()
{
    Session s;
    s.client.setAutoReconnect(true);
    QVERIFY(s.connect());
    QSignalSpy errorSpy(&s.client, QOverload<Amqp::Error>::of(&AmqpClient::error));
    QSignalSpy connectedSpy(&s.client, &AmqpClient::connected);
    s.broker.sendMethod(0, 10, 50, B::u16(320) + B::shortStr("CONNECTION_FORCED") + B::u16(0) + B::u16(0));
    // Changed vector: a forced close is answered with close-ok too.
    QTRY_COMPARE_WITH_TIMEOUT(s.broker.countInHistory(10, 51), 1, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(errorSpy.count(), 1, waitMs);
    QCOMPARE(errorSpy.at(0).at(0).value<Amqp::Error>(), Amqp::ConnectionForcedError);
    // Back after the delay the good connection had reset.
    QVERIFY(s.broker.handshake());
    QTRY_COMPARE_WITH_TIMEOUT(connectedSpy.count(), 1, waitMs);
}

// A socket the broker drops after start-ok is its refusal of the login; a login this side
// gives up (a new connection, a disconnect, an abort) was refused by nobody.
void tst_AmqpClient::droppedAfterLoginIsAuthFailure_data()
{
    QTest::addColumn<QString>("ender");
    QTest::newRow("broker drops the socket") << "broker";
    QTest::newRow("client connects anew") << "reconnect";
    QTest::newRow("client disconnects") << "disconnect";
    QTest::newRow("client aborts") << "abort";
}

void tst_AmqpClient::droppedAfterLoginIsAuthFailure()
{
    QFETCH(QString, ender);
    FakeBroker broker;
    AmqpClient client;
    QSignalSpy errorSpy(&client, QOverload<Amqp::Error>::of(&AmqpClient::error));
    QSignalSpy disconnectedSpy(&client, &AmqpClient::disconnected);
    client.connectToHost(QHostAddress::LocalHost, broker.port());
    QVERIFY(broker.waitForClient());
    QVERIFY(broker.waitForProtocolHeader());
    broker.sendMethod(0, 10, 10, B::u8(0) + B::u8(9) + B::u32(0) + B::longStr("AMQPLAIN") + B::longStr("en_US"));
    QVERIFY(broker.waitForMethod(10, 11) >= 0);
    if (ender == QLatin1String("broker")) {
        broker.disconnectClient();
        QTRY_COMPARE_WITH_TIMEOUT(errorSpy.count(), 1, waitMs);
        QCOMPARE(errorSpy.at(0).at(0).value<Amqp::Error>(), Amqp::AccessRefusedError);
        QVERIFY(client.errorString().contains(QStringLiteral("authentication")));
        QTRY_VERIFY_WITH_TIMEOUT(disconnectedSpy.count() >= 1, waitMs);
        return;
    }
    if (ender == QLatin1String("reconnect")) {
        client.connectToHost(QHostAddress::LocalHost, broker.port());
    } else if (ender == QLatin1String("disconnect")) {
        client.disconnectFromHost();
    } else {
        client.abort();
    }
    // An error would have come before the end of the connection was told.
    QTRY_VERIFY_WITH_TIMEOUT(disconnectedSpy.count() >= 1, waitMs);
    QCOMPARE(errorSpy.count(), 0);
}

void tst_AmqpClient::orderlyClose()
{
    Session s;
    QVERIFY(s.connect());
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    s.client.disconnectFromHost();
    QVERIFY(!s.client.isConnected()); // at once, not when the socket goes
    QCOMPARE(s.closeCode(), 200);
    s.broker.sendMethod(0, 10, 51);
    QVERIFY(s.broker.waitForPeerClosed());
    QTRY_COMPARE_WITH_TIMEOUT(disconnectedSpy.count(), 1, waitMs);
    s.client.disconnectFromHost(); // only "already disconnected"
    QCOMPARE(disconnectedSpy.count(), 1);
}

void tst_AmqpClient::closeOkTimeoutAbortsSocket_data()
{
    QTest::addColumn<bool>("protocolError");
    QTest::addColumn<int>("code");
    QTest::newRow("orderly close") << false << 200;
    QTest::newRow("after a protocol error") << true << 505;
}

void tst_AmqpClient::closeOkTimeoutAbortsSocket()
{
    QFETCH(bool, protocolError);
    QFETCH(int, code);
    Session s;
    QVERIFY(s.connect());
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    if (protocolError)
        s.broker.sendRaw(B::frame(8, 0, QByteArray(), 0x00)); // wrong frame end
    else
        s.client.disconnectFromHost();
    QCOMPARE(s.closeCode(), code);
    // No close-ok: the client gives up on its own.
    QVERIFY(s.broker.waitForPeerClosed(30000));
    QTRY_COMPARE_WITH_TIMEOUT(disconnectedSpy.count(), 1, waitMs);
    QCOMPARE(s.client.socketState(), QAbstractSocket::UnconnectedState);
}

void tst_AmqpClient::reconnectDelays()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close(); // refused from now on

    AmqpClient client;
    client.setAutoReconnect(true);
    AmqpClientPrivate* d = AmqpClientPrivate::get(&client);
    QList<int> delays;
    for (int i = 0; i < 5; ++i) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QTRY_VERIFY_WITH_TIMEOUT(d->reconnectTimer->isActive(), waitMs);
        delays << d->reconnectTimer->interval();
        d->reconnectTimer->stop();
    }
    QCOMPARE(delays, (QList<int>{1000, 5000, 25000, 125000, 125000}));

    client.setAutoReconnect(true, 3000);
    for (int i = 0; i < 3; ++i) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QTRY_VERIFY_WITH_TIMEOUT(d->reconnectTimer->isActive(), waitMs);
        QCOMPARE(d->reconnectTimer->interval(), 3000);
        d->reconnectTimer->stop();
    }
    client.setAutoReconnect(false);
    client.connectToHost(QHostAddress::LocalHost, port);
    QTest::qWait(200);
    QVERIFY(!d->reconnectTimer->isActive());
}

void tst_AmqpClient::malformedInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("closeCode"); // 0: the frame is dropped and the connection goes on

    const QByteArray validDelivery = Session::deliver(2, "ctag", 1, "ok");
    Q_UNUSED(validDelivery)
    const QByteArray badEnd = B::frame(1, 1, B::u16(60) + B::u16(80) + B::u64(1) + B::u8(0), 0x00);
    QTest::newRow("wrong frame end") << badEnd << 505;
    QTest::newRow("oversized frame, header alone") << (B::u8(3) + B::u16(2) + B::u32(131073)) << 501;
    QTest::newRow("size 0xFFFFFFFF") << (B::u8(1) + B::u16(2) + B::u32(0xFFFFFFFF)) << 501;
    QTest::newRow("short method") << B::frame(1, 1, B::u16(60)) << 501;
    // A truncated ack must not read as "tag 0, clear everything".
    QTest::newRow("truncated ack") << B::frame(1, 1, B::u16(60) + B::u16(80) + B::u32(0)) << 502;
    QTest::newRow("truncated deliver") << B::method(2, 60, 60, B::shortStr("ctag") + B::u32(1)) << 502;
    QTest::newRow("short string past the end") << B::method(2, 60, 21, B::u8(50) + "abc") << 502;
    const QByteArray deliverOnly = B::method(2, 60, 60, B::shortStr("ctag") + B::u64(9) + B::u8(0) + B::shortStr("ex") + B::shortStr("rk"));
    QTest::newRow("bad table length") << (deliverOnly + B::header(2, 1, B::u32(1000) + "x", 0x2000)) << 502;
    QTest::newRow("unknown field octet")
        << (deliverOnly + B::header(2, 1, B::u32(3) + B::shortStr("a") + "Z", 0x2000)) << 502;
    QByteArray deep = B::u32(0);
    for (int i = 0; i < 40; ++i)
        deep = B::u32(quint32(deep.size() + 3)) + B::shortStr("n") + "F" + deep;
    QTest::newRow("too-deep nesting") << (deliverOnly + B::header(2, 1, deep, 0x2000)) << 502;
    QTest::newRow("header without deliver") << B::header(2, 0) << 0;
    QTest::newRow("body without deliver") << B::frame(3, 2, "zz") << 0;
    QTest::newRow("body larger than any message") << (deliverOnly + B::header(2, quint64(1) << 40)) << 506;
    QTest::newRow("body overflow") << (deliverOnly + B::header(2, 3) + B::frame(3, 2, "12345")) << 505;
    QTest::newRow("interleaved deliver") << (deliverOnly + B::header(2, 10) + B::frame(3, 2, "123") + deliverOnly) << 505;
    QTest::newRow("body before header") << (deliverOnly + B::frame(3, 2, "123")) << 505;
    QTest::newRow("foreign consumer tag") << Session::deliver(2, "other", 5, "nope") << 0;
    QTest::newRow("heartbeat on channel 3") << B::frame(8, 3, QByteArray()) << 501;
    QTest::newRow("content header on channel 0") << B::header(0, 0) << 504;
    QTest::newRow("body on channel 0") << B::frame(3, 0, "x") << 504;
    QTest::newRow("frame type 4") << B::frame(4, 1, QByteArray()) << 501;
    QTest::newRow("connection method on channel 1") << B::method(1, 10, 50, B::u16(200) + B::shortStr("") + B::u32(0)) << 503;
    QTest::newRow("second connection.start") << B::method(0, 10, 10, B::u8(0) + B::u8(9) + B::u32(0) + B::longStr("AMQPLAIN") + B::longStr("")) << 503;
    QTest::newRow("unknown channel") << B::method(77, 60, 80, B::u64(1) + B::u8(1)) << 0;
}

void tst_AmqpClient::malformedInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, closeCode);

    Session s;
    QVERIFY(s.withChannels());
    s.exchange->enableConfirms();
    for (int i = 0; i < 3; ++i)
        QVERIFY(s.exchange->publish(QStringLiteral("m"), QStringLiteral("rk")));
    QCOMPARE(s.exchange->unconfirmedDeliveryTags(), (QList<qint64>{1, 2, 3}));
    QSignalSpy received(s.queue, &AmqpQueue::messageReceived);
    QSignalSpy delivered(s.exchange, &AmqpExchange::allMessagesDelivered);

    // The bad input, then in the same write a good delivery and an ack that would clear the list.
    s.broker.sendRaw(bytes + Session::deliver(2, "ctag", 1, "after") + B::method(1, 60, 80, B::u64(3) + B::u8(1)));
    if (closeCode) {
        QCOMPARE(s.closeCode(), closeCode);
        QVERIFY(!s.client.isConnected());
        // Whatever follows the fault is not handled, not even after more bytes.
        s.broker.sendRaw(Session::deliver(2, "ctag", 2, "later") + B::method(1, 60, 80, B::u64(0) + B::u8(1)));
        QTest::qWait(300);
        QCOMPARE(received.count(), 0);
        QCOMPARE(delivered.count(), 0);
        QCOMPARE(s.exchange->unconfirmedDeliveryTags().size(), 3);
        s.broker.sendMethod(0, 10, 51);
        QVERIFY(s.broker.waitForPeerClosed());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(delivered.count(), 1, waitMs);
        QCOMPARE(s.queue->size(), 1);
        QCOMPARE(s.queue->dequeue().payload(), QByteArray("after"));
        QVERIFY(s.client.isConnected());
        QCOMPARE(s.broker.countMethods(10, 50), 0);
    }
}

void tst_AmqpClient::framesSplitAndJoined()
{
    Session s;
    QVERIFY(s.withChannels());
    QSignalSpy received(s.queue, &AmqpQueue::messageReceived);
    const QByteArray two = Session::deliver(2, "ctag", 1, "one") + Session::deliver(2, "ctag", 2, "two");
    s.broker.sendRaw(two.left(5));
    QTest::qWait(100);
    s.broker.sendRaw(two.mid(5, 30));
    QTest::qWait(100);
    QCOMPARE(received.count(), 0);
    s.broker.sendRaw(two.mid(35));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, waitMs);
    QCOMPARE(s.queue->dequeue().payload(), QByteArray("one"));
    QCOMPARE(s.queue->dequeue().payload(), QByteArray("two"));
}

void tst_AmqpClient::channelNumbering()
{
    Session s;
    QVERIFY(s.connect());
    AmqpExchange* e = s.client.createExchange(QStringLiteral("e"));
    AmqpQueue* q = s.client.createQueue(QStringLiteral("q"));
    QCOMPARE(e->channelNumber(), 1);
    QCOMPARE(q->channelNumber(), 2);
    QCOMPARE(s.client.createExchange(QStringLiteral("e")), e); // same name, same object
    QVERIFY(s.openChannels(2));
    QTRY_VERIFY_WITH_TIMEOUT(e->isOpen() && q->isOpen(), waitMs);

    // An explicit number not above the counter shares it and sends no channel.open.
    AmqpQueue* shared = s.client.createQueue(QStringLiteral("shared"), 2);
    QCOMPARE(shared->channelNumber(), 2);
    QTest::qWait(200);
    QCOMPARE(s.broker.countMethods(20, 10), 2);

    // After a disconnection, numbering starts again; numbers still held by live objects are skipped.
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    s.broker.disconnectClient();
    QTRY_VERIFY_WITH_TIMEOUT(disconnectedSpy.count() >= 1, waitMs);
    delete q;
    delete shared;
    AmqpQueue* again = s.client.createQueue(QStringLiteral("again"));
    QCOMPARE(again->channelNumber(), 2);
    delete e;
    AmqpExchange* fresh = s.client.createExchange(QStringLiteral("fresh"));
    QCOMPARE(fresh->channelNumber(), 3);
}

void tst_AmqpClient::channelOpensOnConnect()
{
    Session s;
    AmqpExchange* early = s.client.createExchange(QStringLiteral("early"));
    early->declare(AmqpExchange::Topic, AmqpExchange::Durable);
    QVERIFY(s.connect());
    // Held back: channel.open on connected(), the declare right after open-ok.
    const int open = s.broker.waitForMethod(20, 10);
    QVERIFY(open >= 0);
    QCOMPARE(s.broker.frames.at(open).channel, quint16(1));
    QCOMPARE(s.broker.frames.at(open).args(), QByteArray(1, '\0'));
    QCOMPARE(s.broker.countMethods(40, 10), 0);
    s.broker.sendMethod(1, 20, 11, B::longStr(""));
    const int declare = s.broker.waitForMethod(40, 10);
    QVERIFY(declare >= 0);
    QCOMPARE(s.broker.frames.at(declare).args(), B::u16(0) + B::shortStr("early") + B::shortStr("topic") + B::u8(2) + B::u32(0));

    AmqpExchange* late = s.client.createExchange(QStringLiteral("late"));
    const int lateOpen = s.broker.waitForMethod(20, 10);
    QVERIFY(lateOpen >= 0);
    QCOMPARE(s.broker.frames.at(lateOpen).channel, quint16(late->channelNumber()));

    // close() on a channel that is not open sends nothing.
    late->close();
    QTest::qWait(100);
    QCOMPARE(s.broker.countMethods(20, 40), 0);
    // An unnamed exchange is never declared.
    AmqpExchange* unnamed = s.client.createExchange();
    QVERIFY(s.openChannels(1));
    QTRY_VERIFY_WITH_TIMEOUT(unnamed->isOpen(), waitMs);
    unnamed->declare();
    QTest::qWait(100);
    QCOMPARE(s.broker.countMethods(40, 10), 1);
}

void tst_AmqpClient::qosHeldBackUntilOpen()
{
    Session s;
    QVERIFY(s.connect());
    AmqpQueue* q = s.client.createQueue(QStringLiteral("q"));
    QSignalSpy qosSpy(q, &AmqpChannel::qosDefined);
    q->qos(100, 0);
    QTest::qWait(200);
    QCOMPARE(s.broker.countMethods(60, 10), 0); // channel not open yet
    QVERIFY(s.openChannels(1));
    const int idx = s.broker.waitForMethod(60, 10);
    QVERIFY(idx >= 0);
    QCOMPARE(s.broker.frames.at(idx).args(), B::u32(0) + B::u16(100) + B::u8(0));
    QCOMPARE(q->prefetchCount(), quint16(0));
    s.broker.sendMethod(q->channelNumber(), 60, 11);
    QTRY_COMPARE_WITH_TIMEOUT(qosSpy.count(), 1, waitMs);
    QCOMPARE(q->prefetchCount(), quint16(100));
}

void tst_AmqpClient::brokerClosesChannel()
{
    Session s;
    QVERIFY(s.withChannels());
    QSignalSpy errorSpy(s.exchange, QOverload<Amqp::Error>::of(&AmqpChannel::error));
    QSignalSpy closedSpy(s.exchange, &AmqpChannel::closed);
    s.exchange->enableConfirms();
    s.exchange->publish(QStringLiteral("x"), QStringLiteral("k"));
    s.broker.sendMethod(1, 20, 40, B::u16(404) + B::shortStr("NOT_FOUND - no exchange") + B::u16(60) + B::u16(40));
    const int closeOk = s.broker.waitForMethod(20, 41);
    QVERIFY(closeOk >= 0);
    QCOMPARE(s.broker.frames.at(closeOk).channel, quint16(1));
    QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, waitMs);
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(s.exchange->error(), Amqp::NotFoundError);
    QVERIFY(!s.exchange->isOpen());
    QVERIFY(s.exchange->unconfirmedDeliveryTags().isEmpty());
    QVERIFY(s.client.isConnected());

    // reopen() sends channel.open again on the same number.
    s.exchange->reopen();
    const int open = s.broker.waitForMethod(20, 10);
    QVERIFY(open >= 0);
    QCOMPARE(s.broker.frames.at(open).channel, quint16(1));
}

void tst_AmqpClient::confirms_data()
{
    QTest::addColumn<int>("published");
    QTest::addColumn<QByteArray>("replies"); // ack/nack frames on channel 1
    QTest::addColumn<QList<qint64>>("remaining");
    QTest::addColumn<int>("allDelivered");
    QTest::addColumn<QList<qint64>>("nacked");
    QTest::addColumn<QList<qint64>>("acked"); // tags reported confirmed, in the order reported

    const auto ack = [](quint64 tag, bool multiple) { return B::method(1, 60, 80, B::u64(tag) + B::u8(multiple)); };
    const auto nack = [](quint64 tag, bool multiple) { return B::method(1, 60, 120, B::u64(tag) + B::u8(multiple ? 3 : 2)); };

    QTest::newRow("ack 2 multiple, then 3") << 3 << (ack(2, true) + ack(3, false)) << QList<qint64>{} << 1 << QList<qint64>{} << QList<qint64>{1, 2, 3};
    QTest::newRow("ack 2 multiple") << 3 << ack(2, true) << QList<qint64>{3} << 0 << QList<qint64>{} << QList<qint64>{1, 2};
    QTest::newRow("ack 0 multiple clears") << 3 << ack(0, true) << QList<qint64>{} << 1 << QList<qint64>{} << QList<qint64>{1, 2, 3};
    // Changed vector: tag 0 without the multiple flag no longer clears the list.
    QTest::newRow("ack 0 single") << 3 << ack(0, false) << QList<qint64>{1, 2, 3} << 0 << QList<qint64>{} << QList<qint64>{};
    QTest::newRow("ack unknown tag") << 2 << ack(7, false) << QList<qint64>{1, 2} << 0 << QList<qint64>{} << QList<qint64>{};
    QTest::newRow("ack out of order") << 3 << (ack(2, false) + ack(1, false)) << QList<qint64>{3} << 0 << QList<qint64>{} << QList<qint64>{2, 1};
    QTest::newRow("ack multiple past the end") << 2 << ack(9, true) << QList<qint64>{} << 1 << QList<qint64>{} << QList<qint64>{1, 2};
    // Changed vectors: a nack removes its tags and reports them (the list used to keep them).
    QTest::newRow("nack 1") << 3 << nack(1, false) << QList<qint64>{2, 3} << 0 << QList<qint64>{1} << QList<qint64>{};
    QTest::newRow("nack 2 multiple") << 3 << nack(2, true) << QList<qint64>{3} << 0 << QList<qint64>{1, 2} << QList<qint64>{};
    QTest::newRow("ack then nack empties") << 2 << (ack(1, false) + nack(2, false)) << QList<qint64>{} << 1 << QList<qint64>{2} << QList<qint64>{1};
}

void tst_AmqpClient::confirms()
{
    QFETCH(int, published);
    QFETCH(QByteArray, replies);
    QFETCH(QList<qint64>, remaining);
    QFETCH(int, allDelivered);
    QFETCH(QList<qint64>, nacked);
    QFETCH(QList<qint64>, acked);

    Session s;
    QVERIFY(s.withChannels());
    QSignalSpy deliveredSpy(s.exchange, &AmqpExchange::allMessagesDelivered);
    QSignalSpy nackedSpy(s.exchange, &AmqpExchange::nacked);
    QSignalSpy ackedSpy(s.exchange, &AmqpExchange::acked);
    for (int i = 0; i < published; ++i) {
        s.exchange->enableConfirms(true); // before every publish, as the broker link does
        QVERIFY(s.exchange->publish(QStringLiteral("m"), QStringLiteral("rk")));
    }
    QList<qint64> expectedTags;
    for (int i = 1; i <= published; ++i)
        expectedTags << i;
    QCOMPARE(s.exchange->unconfirmedDeliveryTags(), expectedTags);
    const int selects = s.broker.countMethods(85, 10);
    Q_UNUSED(selects)

    s.broker.sendRaw(replies + B::method(1, 20, 21, B::u8(1))); // flow-ok as an end marker
    QSignalSpy resumed(s.exchange, &AmqpChannel::resumed);
    QTRY_COMPARE_WITH_TIMEOUT(resumed.count(), 1, waitMs);
    QCOMPARE(s.exchange->unconfirmedDeliveryTags(), remaining);
    QCOMPARE(deliveredSpy.count(), allDelivered);
    QList<qint64> reported;
    for (const auto& args : nackedSpy)
        reported += args.at(0).value<QList<qint64>>();
    QCOMPARE(reported, nacked);
    QList<qint64> confirmed;
    for (const auto& args : ackedSpy)
        confirmed += args.at(0).value<QList<qint64>>();
    QCOMPARE(confirmed, acked);
    QCOMPARE(s.exchange->lastDeliveryTag(), qint64(published));
}

void tst_AmqpClient::confirmsRestartAfterDisconnect()
{
    Session s;
    QVERIFY(s.withChannels());
    s.exchange->enableConfirms(true);
    s.exchange->publish(QStringLiteral("a"), QStringLiteral("k"));
    s.exchange->publish(QStringLiteral("b"), QStringLiteral("k"));
    QCOMPARE(s.exchange->unconfirmedDeliveryTags(), (QList<qint64>{1, 2}));
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    s.broker.disconnectClient();
    QTRY_VERIFY_WITH_TIMEOUT(disconnectedSpy.count() >= 1, waitMs);
    QVERIFY(s.exchange->unconfirmedDeliveryTags().isEmpty());

    s.client.connectToHost(QHostAddress::LocalHost, s.broker.port());
    QVERIFY(s.broker.handshake());
    QTRY_VERIFY_WITH_TIMEOUT(s.client.isConnected(), waitMs);
    QVERIFY(s.openChannels(2));
    QTRY_VERIFY_WITH_TIMEOUT(s.exchange->isOpen(), waitMs);
    s.exchange->enableConfirms(true);
    s.exchange->publish(QStringLiteral("c"), QStringLiteral("k"));
    QCOMPARE(s.exchange->unconfirmedDeliveryTags(), (QList<qint64>{1}));
}

void tst_AmqpClient::publishEncoding()
{
    Session s;
    QVERIFY(s.withChannels());
    QVERIFY(s.exchange->publish(QStringLiteral("abc"), QStringLiteral("key")));
    const int idx = s.broker.waitForMethod(60, 40);
    QVERIFY(idx >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(s.broker.frames.size() >= idx + 3, waitMs);
    QCOMPARE(s.broker.frames.at(idx).args(), B::u16(0) + B::shortStr("ex") + B::shortStr("key") + B::u8(0));
    const FakeBroker::Frame header = s.broker.frames.at(idx + 1);
    QCOMPARE(header.type, quint8(2));
    QCOMPARE(header.channel, quint16(1));
    QCOMPARE(header.payload,
             B::u16(60) + B::u16(0) + B::u64(3) + B::u16(0xE000) + B::shortStr("text/plain") + B::shortStr("utf-8") + B::u32(0));
    QCOMPARE(s.broker.frames.at(idx + 2).type, quint8(3));
    QCOMPARE(s.broker.frames.at(idx + 2).payload, QByteArray("abc"));

    // A given ContentEncoding replaces "utf-8"; other properties join in.
    AmqpMessage::PropertyHash props;
    props.insert(AmqpMessage::ContentEncoding, QStringLiteral("gzip"));
    props.insert(AmqpMessage::DeliveryMode, 2);
    QVERIFY(s.exchange->publish(QByteArray(), QStringLiteral("k2"), QStringLiteral("application/octet-stream"), props,
                                AmqpExchange::poMandatory));
    const int idx2 = s.broker.waitForMethod(60, 40);
    QVERIFY(idx2 >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(s.broker.frames.size() >= idx2 + 2, waitMs);
    QCOMPARE(s.broker.frames.at(idx2).args().right(1), B::u8(1));
    QCOMPARE(s.broker.frames.at(idx2 + 1).payload,
             B::u16(60) + B::u16(0) + B::u64(0) + B::u16(0xF000) + B::shortStr("application/octet-stream")
                 + B::shortStr("gzip") + B::u32(0) + B::u8(2));
    // An empty body sends no body frame.
    QTest::qWait(100);
    QCOMPARE(s.broker.frames.size(), idx2 + 2);
}

void tst_AmqpClient::publishSlicesBody_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("slices");
    QTest::newRow("frame-max - 8") << 4088 << QList<int>{4088};
    QTest::newRow("one more") << 4089 << QList<int>{4088, 1};
    QTest::newRow("300000") << 300000 << QList<int>{};
}

void tst_AmqpClient::publishSlicesBody()
{
    QFETCH(int, size);
    QFETCH(QList<int>, slices);
    Session s;
    QVERIFY(s.connect(0, 4096));
    AmqpExchange* e = s.client.createExchange(QStringLiteral("ex"));
    QVERIFY(s.openChannels(1));
    QTRY_VERIFY_WITH_TIMEOUT(e->isOpen(), waitMs);
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char(i * 7);
    QVERIFY(e->publish(body, QStringLiteral("k"), QStringLiteral("application/octet-stream")));
    const int idx = s.broker.waitForMethod(60, 40);
    QVERIFY(idx >= 0);
    const int frames = (size + 4087) / 4088;
    QTRY_VERIFY_WITH_TIMEOUT(s.broker.frames.size() >= idx + 2 + frames, waitMs);
    QByteArray joined;
    QList<int> sizes;
    for (int i = idx + 2; i < s.broker.frames.size(); ++i) {
        QCOMPARE(s.broker.frames.at(i).type, quint8(3));
        QVERIFY(s.broker.frames.at(i).payload.size() + 8 <= 4096);
        sizes << s.broker.frames.at(i).payload.size();
        joined += s.broker.frames.at(i).payload;
    }
    QCOMPARE(joined, body);
    if (!slices.isEmpty())
        QCOMPARE(sizes, slices);
}

void tst_AmqpClient::publishRefusesLongShortString()
{
    Session s;
    QVERIFY(s.withChannels());
    s.exchange->enableConfirms();
    const int before = s.broker.frames.size();
    QVERIFY(!s.exchange->publish(QStringLiteral("m"), QString(256, QLatin1Char('k'))));
    AmqpMessage::PropertyHash props;
    props.insert(AmqpMessage::MessageId, QString(300, QLatin1Char('i')));
    QVERIFY(!s.exchange->publish(QByteArray("m"), QStringLiteral("k"), QStringLiteral("text/plain"), props));
    QVERIFY(s.exchange->unconfirmedDeliveryTags().isEmpty());
    QVERIFY(s.exchange->publish(QStringLiteral("ok"), QStringLiteral("k")));
    QCOMPARE(s.exchange->unconfirmedDeliveryTags(), (QList<qint64>{1}));
    QTRY_VERIFY_WITH_TIMEOUT(s.broker.countMethods(60, 40) == 1, waitMs);
    // The publish's header and body may still be on their way; nothing after them.
    QTRY_COMPARE_WITH_TIMEOUT(s.broker.frames.size(), before + 1 /*confirm.select*/ + 3, waitMs);
    QTest::qWait(100);
    QCOMPARE(s.broker.frames.size(), before + 1 /*confirm.select*/ + 3);
    QVERIFY(s.client.isConnected());
}

void tst_AmqpClient::queueRequests()
{
    Session s;
    QVERIFY(s.connect());
    AmqpQueue* q = s.client.createQueue(QStringLiteral("bs42"));
    q->declare(AmqpQueue::Durable | AmqpQueue::AutoDelete);
    q->bind(QStringLiteral("ex"), QStringLiteral("station.42"));
    q->bind(QStringLiteral("ex"), QStringLiteral("station_hb.42"));
    QVERIFY(!q->consume(0)); // not open yet
    q->ack(5, false);         // refused on a closed channel
    QVERIFY(s.openChannels(1));
    const int declare = s.broker.waitForMethod(50, 10);
    QVERIFY(declare >= 0);
    QCOMPARE(s.broker.frames.at(declare).args(), B::u16(0) + B::shortStr("bs42") + B::u8(0x0A) + B::u32(0));
    const int bind1 = s.broker.waitForMethod(50, 20);
    const int bind2 = s.broker.waitForMethod(50, 20);
    QVERIFY(bind1 > declare && bind2 > bind1);
    QCOMPARE(s.broker.frames.at(bind1).args(),
             B::u16(0) + B::shortStr("bs42") + B::shortStr("ex") + B::shortStr("station.42") + B::u8(0) + B::u32(0));
    QVERIFY(s.broker.frames.at(bind2).args().contains("station_hb.42"));
    QCOMPARE(s.broker.countMethods(60, 80), 0);

    QSignalSpy declaredSpy(q, &AmqpQueue::declared);
    s.broker.sendMethod(1, 50, 11, B::shortStr("bs42") + B::u32(7) + B::u32(1));
    QTRY_COMPARE_WITH_TIMEOUT(declaredSpy.count(), 1, waitMs);
    QVERIFY(q->isDeclared());
    QCOMPARE(q->messageCount(), 7);
    QCOMPARE(q->consumerCount(), 1);

    QVERIFY(q->consume(0));
    QVERIFY(!q->consume(0)); // already asked
    const int consume = s.broker.waitForMethod(60, 20);
    QVERIFY(consume >= 0);
    QCOMPARE(s.broker.frames.at(consume).args(), B::u16(0) + B::shortStr("bs42") + B::shortStr("") + B::u8(0) + B::u32(0));
    QSignalSpy consumingSpy(q, &AmqpQueue::consuming);
    s.broker.sendMethod(1, 60, 21, B::shortStr("amq.ctag-1"));
    QTRY_COMPARE_WITH_TIMEOUT(consumingSpy.count(), 1, waitMs);
    QCOMPARE(q->consumerTag(), QStringLiteral("amq.ctag-1"));
    QVERIFY(q->isConsuming());
    QVERIFY(!q->consume(0));

    q->ack(12, false);
    const int ack = s.broker.waitForMethod(60, 80);
    QVERIFY(ack >= 0);
    QCOMPARE(s.broker.frames.at(ack).args(), B::u64(12) + B::u8(0));

    QVERIFY(q->cancel());
    QVERIFY(s.broker.waitForMethod(60, 30) >= 0);
    QSignalSpy cancelledSpy(q, &AmqpQueue::cancelled);
    s.broker.sendMethod(1, 60, 31, B::shortStr("someone-else"));
    s.broker.sendMethod(1, 60, 31, B::shortStr("amq.ctag-1"));
    QTRY_COMPARE_WITH_TIMEOUT(cancelledSpy.count(), 1, waitMs);
    QVERIFY(!q->isConsuming());
}

void tst_AmqpClient::deliveries()
{
    Session s;
    QVERIFY(s.withChannels());
    QSignalSpy received(s.queue, &AmqpQueue::messageReceived);

    // A body of 0 bytes is complete with its header.
    s.broker.sendRaw(Session::deliver(2, "ctag", 1, QByteArray()));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);

    // 300000 bytes in three frames: announced once, after the last.
    const QByteArray big(300000, 'b');
    s.broker.sendRaw(B::method(2, 60, 60, B::shortStr("ctag") + B::u64(2) + B::u8(1) + B::shortStr("ex") + B::shortStr("rk"))
                     + B::header(2, 300000, B::shortStr("text/plain"), 0x8000) + B::frame(3, 2, big.left(100000))
                     + B::frame(3, 2, big.mid(100000, 100000)));
    QTest::qWait(200);
    QCOMPARE(received.count(), 1);
    s.broker.sendRaw(B::frame(3, 2, big.mid(200000)));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, waitMs);

    // Two back to back.
    s.broker.sendRaw(Session::deliver(2, "ctag", 3, "x") + Session::deliver(2, "ctag", 4, "y"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 4, waitMs);

    QCOMPARE(s.queue->size(), 4);
    const AmqpMessage empty = s.queue->dequeue();
    QVERIFY(empty.isValid());
    QVERIFY(empty.payload().isEmpty());
    const AmqpMessage large = s.queue->dequeue();
    QCOMPARE(large.deliveryTag(), qint64(2));
    QVERIFY(large.isRedelivered());
    QCOMPARE(large.exchangeName(), QStringLiteral("ex"));
    QCOMPARE(large.routingKey(), QStringLiteral("rk"));
    QCOMPARE(large.property(AmqpMessage::ContentType).toString(), QStringLiteral("text/plain"));
    QCOMPARE(large.payload(), big);
    QCOMPARE(s.queue->dequeue().payload(), QByteArray("x"));
    QCOMPARE(s.queue->dequeue().payload(), QByteArray("y"));

    // get: get-ok builds a message the same way; get-empty says so.
    QSignalSpy emptySpy(s.queue, &AmqpQueue::empty);
    s.queue->get(false);
    QVERIFY(s.broker.waitForMethod(60, 70) >= 0);
    s.broker.sendRaw(B::method(2, 60, 71, B::u64(9) + B::u8(0) + B::shortStr("") + B::shortStr("rk") + B::u32(0))
                     + B::header(2, 2) + B::frame(3, 2, "gg") + B::method(2, 60, 72, B::shortStr("")));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 5, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(emptySpy.count(), 1, waitMs);
    const AmqpMessage got = s.queue->dequeue();
    QCOMPARE(got.deliveryTag(), qint64(9));
    QVERIFY(got.isValid()); // empty exchange name still counts as present
    s.queue->ack(got);
    const int ack = s.broker.waitForMethod(60, 80);
    QVERIFY(ack >= 0);
    QCOMPARE(s.broker.frames.at(ack).args(), B::u64(9) + B::u8(0));
}

void tst_AmqpClient::bodyOverLimitIsNotKept()
{
    Session s;
    QVERIFY(s.withChannels());
    QCOMPARE(s.queue->bodyLimit(), quint64(512) * 1024 * 1024);
    s.queue->setBodyLimit(quint64(1) << 40); // never above the library's own ceiling
    QCOMPARE(s.queue->bodyLimit(), quint64(512) * 1024 * 1024);
    s.queue->setBodyLimit(1000);
    QSignalSpy received(s.queue, &AmqpQueue::messageReceived);

    // Over the limit in three frames: handed out empty, so it can be acknowledged.
    const QByteArray big(2500, 'b');
    s.broker.sendRaw(B::method(2, 60, 60, B::shortStr("ctag") + B::u64(1) + B::u8(0) + B::shortStr("ex") + B::shortStr("rk"))
                     + B::header(2, 2500) + B::frame(3, 2, big.left(1000)) + B::frame(3, 2, big.mid(1000, 1000))
                     + B::frame(3, 2, big.mid(2000)));
    // At the limit, and after it, one that fits.
    s.broker.sendRaw(Session::deliver(2, "ctag", 2, QByteArray(1000, 'c')) + Session::deliver(2, "ctag", 3, "x"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 3, waitMs);

    const AmqpMessage dropped = s.queue->dequeue();
    QCOMPARE(dropped.deliveryTag(), qint64(1));
    QCOMPARE(dropped.bodySize(), quint64(2500));
    QVERIFY(dropped.payload().isEmpty());
    const AmqpMessage atLimit = s.queue->dequeue();
    QCOMPARE(atLimit.bodySize(), quint64(1000));
    QCOMPARE(atLimit.payload(), QByteArray(1000, 'c'));
    const AmqpMessage small = s.queue->dequeue();
    QCOMPARE(small.bodySize(), quint64(1));
    QCOMPARE(small.payload(), QByteArray("x"));
    QVERIFY(s.queue->isOpen());
    QCOMPARE(s.broker.countMethods(20, 40), 0); // no channel.close
    s.queue->ack(dropped);
    QVERIFY(s.broker.waitForMethod(60, 80) >= 0);
}

void tst_AmqpClient::disconnectDropsStoredMessages()
{
    Session s;
    QVERIFY(s.withChannels());
    QSignalSpy received(s.queue, &AmqpQueue::messageReceived);
    s.broker.sendRaw(Session::deliver(2, "ctag", 1, "a") + Session::deliver(2, "ctag", 2, "b"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, waitMs);
    QSignalSpy disconnectedSpy(&s.client, &AmqpClient::disconnected);
    s.broker.disconnectClient();
    QTRY_VERIFY_WITH_TIMEOUT(disconnectedSpy.count() >= 1, waitMs);
    QVERIFY(s.queue->isEmpty());
    QVERIFY(!s.queue->isDeclared());
    QVERIFY(!s.queue->isConsuming());
    QVERIFY(!s.queue->isOpen());
    const int acksBefore = s.broker.countMethods(60, 80);
    s.queue->ack(1, false);
    QCOMPARE(s.broker.countMethods(60, 80), acksBefore);
}

void tst_AmqpClient::blockedAndWriteBuffer()
{
    Session s;
    QVERIFY(s.withChannels());
    QSignalSpy blockedSpy(&s.client, &AmqpClient::blocked);
    QSignalSpy unblockedSpy(&s.client, &AmqpClient::unblocked);
    s.broker.sendMethod(0, 10, 60, B::shortStr("low on memory"));
    QTRY_COMPARE_WITH_TIMEOUT(blockedSpy.count(), 1, waitMs);
    QVERIFY(s.client.isBlocked());
    QCOMPARE(blockedSpy.at(0).at(0).toString(), QStringLiteral("low on memory"));
    s.broker.sendMethod(0, 10, 61);
    QTRY_COMPARE_WITH_TIMEOUT(unblockedSpy.count(), 1, waitMs);
    QVERIFY(!s.client.isBlocked());

    // Publishing far more than the limit in one go returns at once and reports a full buffer.
    s.client.setWriteBufferLimit(64 * 1024);
    QSignalSpy fullSpy(&s.client, &AmqpClient::writeBufferFull);
    QSignalSpy drainedSpy(&s.client, &AmqpClient::writeBufferDrained);
    const QByteArray body(100000, 'w');
    for (int i = 0; i < 50; ++i)
        s.exchange->publish(body, QStringLiteral("k"), QStringLiteral("application/octet-stream"));
    QCOMPARE(fullSpy.count(), 1);
    QVERIFY(s.client.isWriteBufferFull());
    QTRY_COMPARE_WITH_TIMEOUT(drainedSpy.count(), 1, 30000);
    QVERIFY(!s.client.isWriteBufferFull());
}

QTEST_GUILESS_MAIN(tst_AmqpClient)
#include "tst_AmqpClient.moc"
