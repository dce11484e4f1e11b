#include "FakeCommandContext.h"

#include "errlog.h"
#include "rabbit_man.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

FakeCommandContext::FakeCommandContext(const QString& ini)
    : log(QString())
{
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    log.setLogpath(path(QStringLiteral("station.log")));
    paths = SystemPaths::under(path(QStringLiteral("root")));
    clock = QDateTime::currentDateTime();
    writeIni(ini.isNull() ? QStringLiteral("[BASE_STATION]\nBS_ID=7\n[TRANSMITTER]\nSEND_DL=false\n") : ini);
    settings.initController(iniPath());
    errlog::init(path(QStringLiteral("errlog.db3")));
}

FakeCommandContext::~FakeCommandContext()
{
    for (rabbit_man*& link : links) {
        delete link;
        link = nullptr;
    }
    QDir::setCurrent(previousDir);
}

void FakeCommandContext::set_ntp_service_on_off(bool on)
{
    if (!ntpThrows.isEmpty())
        throw std::runtime_error(ntpThrows.toStdString());
    ntpSwitches << on;
    recorder.run(QStringLiteral("sudo"), {QStringLiteral("service"), QStringLiteral("ntp"), on ? QStringLiteral("start") : QStringLiteral("stop")}, 5000);
}

errlog& FakeCommandContext::alarm_log()
{
    return errlog::instance();
}

void FakeCommandContext::run_later(int ms, std::function<void()> action)
{
    laterDelays << ms;
    laterActions << std::move(action);
}

void FakeCommandContext::fireLater()
{
    const QList<std::function<void()>> actions = laterActions;
    laterActions.clear();
    for (const std::function<void()>& action : actions)
        action();
}

void FakeCommandContext::addLink(int index, bool has_ul, bool has_dl, bool has_cmd, bool save_to_disk)
{
    delete links[index];
    // Nothing listens on port 1: the link stays down and never reaches a broker.
    links[index] = new rabbit_man(QStringLiteral("7"), QStringLiteral("amqp://guest:guest@127.0.0.1:1/"),
                                  QStringLiteral("kavro.messages"), QStringLiteral("/"), QStringLiteral("backend.vexa_uplink"),
                                  path(QStringLiteral("backup%1.db3").arg(index)), path(QStringLiteral("link.log")), has_ul,
                                  has_dl, has_cmd, save_to_disk);
}

QByteArray FakeCommandContext::iniBytes() const
{
    QFile f(iniPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray FakeCommandContext::logText() const
{
    QFile f(path(QStringLiteral("station.log")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void FakeCommandContext::writeIni(const QString& text)
{
    QFile f(iniPath());
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.toUtf8());
}
