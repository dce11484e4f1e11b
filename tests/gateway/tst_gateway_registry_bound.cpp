// The gateway registry's bound through the gateway port, with real loopback connections: a peer
// that reconnects over and over with new heartbeat ids leaves at most the bound behind (and the
// connection objects of its closed connections go), while a gateway on an open connection
// stays; a connection closed because its gateway id was claimed elsewhere gets a line naming
// its peer.
#include "GatewayRecords.h"
#include "SettingsController.h"
#include "tcp_reader_receiver.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr quint32 GW = 0x610000;

} // namespace

class TestGatewayRegistryBound : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reconnectingPeerStaysWithinBound();
    void claimedConnectionLineNamesPeer();

private:
    QTemporaryDir dir;
    SettingsController settings;
    std::unique_ptr<tcp_reader_receiver> rx;

    QStringList logLines() const
    {
        QFile f(dir.filePath("tcp_station.log"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void connectClient(QTcpSocket& client)
    {
        client.connectToHost(QHostAddress::LocalHost, rx->serverPort());
        QVERIFY(client.waitForConnected(10000));
    }
};

void TestGatewayRegistryBound::init()
{
    QFile::remove(dir.filePath("tcp_station.log"));
    QFile ini(dir.filePath("station.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(QString("[BASE_STATION]\nLOG_FILE_PATH=%1\n").arg(dir.filePath("station.log")).toUtf8());
    ini.close();
    QVERIFY(settings.initController(ini.fileName()));
    rx = std::make_unique<tcp_reader_receiver>(settings);
    tcp_reader_receiver::Timing t;
    t.flushMs = 0;
    rx->setTiming(t);
    rx->setListenAddress(QHostAddress::LocalHost, quint16(0));
    rx->start();
    QVERIFY(rx->serverPort() != 0);
}

void TestGatewayRegistryBound::cleanup()
{
    if (rx)
        rx->stopReader();
    rx.reset();
}

void TestGatewayRegistryBound::reconnectingPeerStaysWithinBound()
{
    constexpr int kBound = 64;
    constexpr int kRounds = 20;
    vexa_sockets& reg = rx->gatewayRegistry();
    reg.set_max_ids(kBound);
    QTcpSocket good;
    connectClient(good);
    good.write(gwrec::heartbeatWithId(GW));
    QTRY_VERIFY_WITH_TIMEOUT(reg.contains(GW), 10000);

    // Every connection object the registry has referred to; those it no longer refers to go.
    QList<QPointer<QTcpSocket>> seen;
    quint32 next = 0x700000;
    for (int round = 0; round < kRounds; ++round) {
        QTcpSocket peer;
        connectClient(peer);
        QByteArray hbs;
        for (int i = 0; i < 16; ++i)
            hbs += gwrec::heartbeatWithId(next++);
        peer.write(hbs);
        const quint32 last = next - 1;
        QTRY_VERIFY_WITH_TIMEOUT(reg.contains(last), 10000);
        for (QTcpSocket* s : reg.referenced_sockets())
            seen << QPointer<QTcpSocket>(s);
        peer.disconnectFromHost();
        if (peer.state() != QAbstractSocket::UnconnectedState)
            QVERIFY(peer.waitForDisconnected(10000));
        QVERIFY(reg.id_count() <= kBound + 16);  // the open connection's ids may stand above it
    }
    // One more registration once the last peer's close is seen: the bound holds exactly.
    QTRY_COMPARE_WITH_TIMEOUT(rx->openGatewayConnections(), 1, 10000);
    QVERIFY(!reg.may_give_way(GW));
    QTcpSocket last;
    connectClient(last);
    last.write(gwrec::heartbeatWithId(next));
    QTRY_VERIFY_WITH_TIMEOUT(reg.contains(next), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(reg.id_count(), kBound, 10000);
    QVERIFY(reg.contains(GW));
    QCOMPARE(good.state(), QAbstractSocket::ConnectedState);
    QVERIFY2(reg.index_mismatch().isEmpty(), qPrintable(reg.index_mismatch()));

    const QSet<QTcpSocket*> held = reg.referenced_sockets();
    for (const QPointer<QTcpSocket>& s : seen)
        if (s && !held.contains(s.data()))
            QTRY_VERIFY_WITH_TIMEOUT(s.isNull(), 10000);
    QVERIFY(logLines().filter(QRegularExpression(
                                  QString(" - Gateway registry at its bound of %1 ids: \\d+ id\\(s\\) registered longest "
                                          "ago given up, \\d+ held$")
                                      .arg(kBound)))
                .size() >= 1);
}

void TestGatewayRegistryBound::claimedConnectionLineNamesPeer()
{
    vexa_sockets& reg = rx->gatewayRegistry();
    QTcpSocket gateway;
    connectClient(gateway);
    gateway.write(gwrec::heartbeatWithId(GW));
    QTRY_VERIFY_WITH_TIMEOUT(reg.contains(GW), 10000);
    const quint16 port = gateway.localPort();

    // A record whose modem id is the gateway's, on a connection with no heartbeat of its own.
    QTcpSocket other;
    connectClient(other);
    other.write(gwrec::kindD(0x18, GW, 0, gwrec::payload(1), 0));
    QTRY_COMPARE_WITH_TIMEOUT(gateway.state(), QAbstractSocket::UnconnectedState, 10000);
    const QString expected = QString(" - Closed connection from 127.0.0.1:%1: its gateway %2 was registered on "
                                     "another connection")
                                 .arg(port)
                                 .arg(GW);
    QTRY_COMPARE_WITH_TIMEOUT(logLines().filter(expected).size(), 1, 10000);
    QCOMPARE(logLines().filter(QString(" - Reappending socket %1 ... ").arg(GW)).size(), 1);
    QCOMPARE(other.state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(TestGatewayRegistryBound)
#include "tst_gateway_registry_bound.moc"
