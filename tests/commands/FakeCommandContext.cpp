#include "FakeCommandContext.h"

#include "errlog.h"
#include "rabbit_man.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <stdexcept>

FakeCommandContext::FakeCommandContext(const QString& ini)
    : log(QString())
{
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    log.setLogpath(path(QStringLiteral("station.log")));
    paths = SystemPaths::under(path(QStringLiteral("root")));
    ntp = std::make_unique<ntp_sysconf>(paths.ntpConf);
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

void FakeCommandContext::start_host(const QString& program, const QStringList& arguments, int timeoutMs, std::function<void()> ended)
{
    recorder.start(program, arguments, timeoutMs, [ended](const HostCommandResult&) {
        if (ended)
            ended();
    });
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

QStringList FakeCommandContext::alarmTexts(int code)
{
    QStringList texts;
    const QJsonArray rows = errlog::instance().select(QDateTime::fromSecsSinceEpoch(0), QDateTime::currentDateTime().addDays(1), 1000);
    for (const QJsonValue& row : rows) {
        if (row.toObject().value(QStringLiteral("alarm_code")).toInt() == code)
            texts << row.toObject().value(QStringLiteral("alarm_text")).toString();
    }
    return texts;
}

QByteArray FakeCommandContext::fileText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
