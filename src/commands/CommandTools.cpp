/*
 * Checks and converts JSON numbers into int32 values and dates, shortens and masks text for
 * display, and runs host commands that set the clock or restart the NTP service. It also decodes
 * base64 strictly and records configuration changes. Each helper is static and keeps no state.
 * Host commands and log lines go through the ICommandContext passed in.
 */
#include "CommandTools.h"

#include "HostCommandRunner.h"
#include "LogText.h"
#include "ICommandContext.h"
#include "errlog.h"
#include "levent.h"
#include "logger.h"

#include <cmath>
#include <limits>

namespace {
// A whole JSON number within [-bound, bound], else false.
bool wholeWithin(const QJsonValue& value, double bound, double* out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // Rejects NaN and infinities, fractions such as 2.5, and anything beyond the bound. 3.0 passes
    // and is stored as 3.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -bound || d > bound)
        return false;
    *out = d;
    return true;
}
} // namespace

bool CommandTools::isInt32(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The range check comes before any cast, so toInt32 only converts representable values:
    // 2147483647 passes, 2147483648 fails.
    return std::isfinite(d) && d == std::trunc(d) && d >= double(std::numeric_limits<qint32>::min())
        && d <= double(std::numeric_limits<qint32>::max());
}

qint32 CommandTools::toInt32(const QJsonValue& value)
{
    // A fraction, a string or an out-of-range number also gives 0.
    return isInt32(value) ? qint32(value.toDouble()) : 0;
}

QDateTime CommandTools::secondsOr(const QJsonValue& value, const QDateTime& fallback)
{
    // Only an absent value gets the fallback. A present but invalid one, such as a string or 1.5,
    // gives the epoch (0 seconds).
    if (value.isUndefined())
        return fallback;
    double d = 0;
    if (!wholeWithin(value, double(kMaxSeconds), &d))
        d = 0;
    return QDateTime::fromSecsSinceEpoch(qint64(d));
}

QDateTime CommandTools::milliseconds(const QJsonValue& value)
{
    double d = 0;
    if (value.isDouble() && std::isfinite(value.toDouble()))
        d = std::trunc(value.toDouble());
    // A non-number or a non-finite value has already left d at 0.
    if (d < -double(kMaxSeconds) * 1000.0 || d > double(kMaxSeconds) * 1000.0)
        d = 0;
    return QDateTime::fromMSecsSinceEpoch(qint64(d));
}

QString CommandTools::printable(const QString& text, int max)
{
    QString shown = text.left(max);
    for (QChar& c : shown) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char('?');
    }
    // The "..." marks truncation only. With max 3, "ab\ncd" gives "ab?...".
    return text.size() > max ? shown + QStringLiteral("...") : shown;
}

void CommandTools::logLine(ICommandContext& context, const QString& text)
{
    context.station_log() << context.now().toString(QStringLiteral("hh:mm:ss:zzz")) << text << "\n";
}

void CommandTools::setClock(ICommandContext& context, qint64 t, std::function<void()> after)
{
    const QString program = QStringLiteral("sudo");
    // The argument "@%1" makes date read t as seconds since the epoch.
    const QStringList arguments{QStringLiteral("date"), QStringLiteral("+%s"), QStringLiteral("-s"), QStringLiteral("@%1").arg(t)};
    logLine(context, QStringLiteral(" Run: ") + HostCommandRunner::commandLine(program, arguments));
    // The callback holds a pointer, so the context must still exist whenever start_host invokes
    // it.
    ICommandContext* station = &context;
    context.start_host(program, arguments, 10000, [station, after] {
        station->station_log() << station->now().toString(QStringLiteral("hh:mm:ss:zzz")) << " Finished\n";
        if (after)
            after();
    });
}

void CommandTools::restartNtpService(ICommandContext& context)
{
    // With no callback, nothing is logged when the command ends.
    context.start_host(QStringLiteral("sudo"), {QStringLiteral("/etc/init.d/ntp"), QStringLiteral("restart")}, 5000, nullptr);
}

bool CommandTools::fromBase64(const QByteArray& text, QByteArray* decoded)
{
    QByteArray compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            compact.append(c);
    }
    int end = compact.size();
    // Drops at most two trailing '=' signs. "Q===" keeps "Q=", and the loop below then rejects its
    // '='.
    while (end > 0 && compact.at(end - 1) == '=' && compact.size() - end < 2)
        --end;
    for (int i = 0; i < end; ++i) {
        const char c = compact.at(i);
        // Padding inside the text and the URL-safe '-' and '_' all fail here.
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet)
            return false;
    }
    // One leftover character cannot encode a byte, while two or three encode one or two bytes.
    if (end % 4 == 1)
        return false;
    QByteArray padded = compact.left(end);
    // Restores standard padding: "QUI" becomes "QUI=", and six characters get "==".
    padded.append(QByteArray((4 - end % 4) % 4, '='));
    const QByteArray::FromBase64Result result = QByteArray::fromBase64Encoding(padded, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *decoded = result.decoded;
    return true;
}

void CommandTools::changeRecord(ICommandContext& context, const QString& text)
{
    // The alarm log and the event-log record get the raw text.
    context.alarm_log().append(errlog::EVENT_CONF_CHANGED, context.now(), text);
    context.station_log() << levent(text, QString::fromLatin1(fnameEventLog));
    // The records above keep the text as given; the station log and standard output, which an
    // operator's terminal follows, get it escaped (an NTP server name comes from the broker).
    logLine(context, LogText::escaped(text));
}
