/*
 * Turns broker message bodies into JSON objects and routes them, then turns them into downlink
 * records or command replies. decode() checks a body's keys, depth and key count before any parse,
 * and falls back to the binary Ack form when the text is not JSON. road() sorts the decoded object
 * into a command, a downlink or a refusal. oversized_field() screens downlink text before
 * fill_downlink() copies the fields into a dl_message_point, with numbers that do not fit read as
 * 0. run_command() and start_command() build a handler through the factory and wrap its result or
 * exception as a "response" or "error" object; start_command() answers through a callback at most
 * once.
 */
#include "BrokerInput.h"

#include "BinaryConverter.h"
#include "CommandHandlersFactoryImpl.h"
#include "JsonKeyScanner.h"
#include "LogText.h"
#include "UnregisteredCommand.h"
#include "phy_names.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

// The key scan runs before any parse, so a body with a repeated key, deep nesting or too many open
// keys is refused outright and is never read as the binary form.
bool BrokerInput::decode(const QByteArray& body, QJsonObject& message, QString* error)
{
    if (body.isEmpty()) {
        // An empty body would read as an Ack with every field 0: a request for modem 0.
        if (error)
            *error = QStringLiteral("empty message");
        return false;
    }
    QString key;
    switch (JsonKeyScanner::check(body, &key)) {
    case JsonKeyScanner::Verdict::Clean:
        break;
    case JsonKeyScanner::Verdict::RepeatsKey:
        if (error) {
            // A long repeated key is cut to 64 characters and marked with "..." before it is
            // escaped, which keeps the error text bounded.
            const int shown = 64;
            *error = QStringLiteral("an object repeats the key \"")
                + LogText::escaped(key.size() > shown ? LogText::left(key, shown) + QStringLiteral("...") : key) + QLatin1Char('"');
        }
        return false;
    case JsonKeyScanner::Verdict::TooDeep:
        if (error)
            *error = QStringLiteral("arrays and objects nested deeper than %1 levels").arg(JsonKeyScanner::kMaxDepth);
        return false;
    case JsonKeyScanner::Verdict::TooManyKeys:
        if (error)
            *error = QStringLiteral("more than %1 keys in the objects open at one time").arg(JsonKeyScanner::kMaxOpenKeys);
        return false;
    }
    QJsonParseError parseError;
    QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    // Text that is not JSON is tried as a binary AckMsg. Only when that also fails is the body
    // refused, with the converter's own error text.
    if (parseError.error != QJsonParseError::NoError) {
        BinaryConverter converter;
        doc = QJsonDocument();
        if (!converter.Binary2Json<AckMsg>(body, doc)) {
            if (error)
                *error = converter.GetError();
            return false;
        }
    }
    // A JSON array or scalar still decodes successfully, as an empty object. road() then reports
    // it as NotARequest.
    message = doc.isObject() ? doc.object() : QJsonObject();
    return true;
}

// Examples: {"msg_type":"hb"} on a link without command rights goes to Command.
// {"msg_type":"hb","data":{}} on the same link goes to NoCmdAccess. {"modem_id":5} goes to
// Downlink or NoDlAccess, depending on has_dl.
BrokerInput::Road BrokerInput::road(const QJsonObject& message, bool has_cmd, bool has_dl)
{
    if (message.contains(QStringLiteral("msg_type"))) {
        if (has_cmd)
            return Road::Command;
        // A server heartbeat without data keeps every link alive, whatever its rights.
        const bool bare_hb = message.value(QStringLiteral("msg_type")).toString() == QStringLiteral("hb")
            && !message.contains(QStringLiteral("data"));
        return bare_hb ? Road::Command : Road::NoCmdAccess;
    }
    if (!message.contains(QStringLiteral("modem_id")))
        return Road::NotARequest;
    return has_dl ? Road::Downlink : Road::NoDlAccess;
}

// A missing "sharded", a string, or any value below 2 all give 1. For "sharded":0, present is
// true, raw is 0 and the result is 1.
int BrokerInput::shard_count(const QJsonObject& message, bool* present, int* raw)
{
    const bool has = message.contains(QStringLiteral("sharded"));
    const int n = has ? message.value(QStringLiteral("sharded")).toInt() : 1;
    if (present)
        *present = has;
    if (raw)
        *raw = n;
    return n < 2 ? 1 : n;
}

qint32 BrokerInput::json_int(const QJsonValue& value)
{
    // A non-number, NaN, infinity, a fraction or anything outside int32 reads as 0. For example,
    // 3.0 gives 3 and 2147483648 gives 0.
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(std::numeric_limits<qint32>::min())
        || d > double(std::numeric_limits<qint32>::max()))
        return 0;
    return qint32(d);
}

quint32 BrokerInput::json_uint32(const QJsonValue& value)
{
    // Peers write 32-bit fields (MIC, preamble) either as unsigned numbers or, through the
    // protobuf form, as signed int32: both spellings give the same bits.
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // The accepted range is -2^31 through 2^32-1, so -1 and 4294967295 both give 0xFFFFFFFF.
    // Anything outside that range gives 0.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(std::numeric_limits<qint32>::min())
        || d > double(std::numeric_limits<quint32>::max()))
        return 0;
    return d < 0 ? quint32(qint32(d)) : quint32(d);
}

// Unlike json_uint32, no value is refused for size: the truncated seconds are reduced modulo 2^32.
// For example, 4294967297 gives 1.
static quint32 seconds_low32(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = std::trunc(value.toDouble());
    if (!std::isfinite(d))
        return 0;
    // fmod keeps the sign of d, so a negative remainder is moved up. For example, -1 gives
    // 4294967295.
    double m = std::fmod(d, 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return quint32(m);
}

namespace {

bool is_hex_digit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

// Returns the first reason found, or an empty string when every field fits. The phy name is
// checked first, then the payload and then the placeholder, each by total length and then by
// hexadecimal digits.
QString BrokerInput::oversized_field(const QJsonObject& m)
{
    const int phy = m.value(QLatin1String("phy")).toString().size();
    if (phy > vexa_phy_name_max_length())
        return QStringLiteral("phy of %1 characters, longer than any phy name (%2)").arg(phy).arg(vexa_phy_name_max_length());
    for (const char* key : {"payload", "placeholder"}) {
        const QString text = m.value(QLatin1String(key)).toString();
        if (text.size() > kMaxPayloadChars)
            return QStringLiteral("%1 of %2 characters, longer than any payload text (%3)")
                .arg(QLatin1String(key))
                .arg(text.size())
                .arg(kMaxPayloadChars);
        // Separators between the bytes are skipped when the text is decoded; the digits are
        // what the frame takes. More than the largest frame (a PSK frame's 128 bytes) holds is
        // refused; a shorter frame kind sends what fits.
        const int digits = int(std::count_if(text.cbegin(), text.cend(), is_hex_digit));
        if (digits > kMaxPayloadText)
            return QStringLiteral("%1 of %2 hexadecimal digits, more than the largest frame takes (%3 bytes, %4 digits)")
                .arg(QLatin1String(key))
                .arg(digits)
                .arg(kMaxPayloadBytes)
                .arg(kMaxPayloadText);
    }
    return QString();
}

// A missing or wrongly typed field becomes 0 or empty text. Receiver and mac_iter are always
// zeroed here.
void BrokerInput::fill_downlink(const QJsonObject& m, dl_message_point& r, QStringList* notes)
{
    auto i32 = [&m](const char* key) { return json_int(m.value(QLatin1String(key))); };
    auto u32 = [&m](const char* key) { return json_uint32(m.value(QLatin1String(key))); };
    auto str = [&m](const char* key) { return m.value(QLatin1String(key)).toString(); };

    r.modem_id = u32("modem_id");
    r.freq = u32("frequency");
    r.time_out_dated = QDateTime::fromSecsSinceEpoch(qint64(seconds_low32(m.value(QStringLiteral("time_outdate")))));
    // The quint8 casts keep the low 8 bits only, so a signal_strength of 300 is stored as 44.
    r.strength = quint8(i32("signal_strength"));
    r.pld_str = str("payload");
    r.f_system = quint8(i32("f_system"));
    r.f_ack = quint8(i32("f_ack"));
    r.f_multi = quint8(i32("f_multi"));
    r.phy = str("phy");
    r.type = quint8(i32("type"));
    r.iterator = quint8(i32("iterator"));
    r.vexa_ver = u32("vexa_ver");
    r.placeholder = str("placeholder");
    r.crypto_flags = u32("crypto_flags");
    r.crypto_iter = u32("crypto_iter");
    r.crypto_mic = u32("crypto_mic");
    r.preambula = u32("preambula");
    // Priority is 0 when the key is absent. Otherwise it is whatever json_int reads, including 0
    // for a bad value.
    r.priority = dl_message_point::DLPriority(m.contains(QStringLiteral("priority")) ? i32("priority") : 0);
    r.receiver = 0;
    r.mac_iter = 0;

    const QByteArray text = r.pld_str.toLatin1();
    // fromHex skips the separators. The kept length is half the text, capped by the decoded byte
    // count and then by the payload array. For example, "0A:0B" is 5 characters, 2 bytes, so 2 are
    // kept.
    const QByteArray bytes = QByteArray::fromHex(text);
    int len = text.size() / 2;
    if (len > bytes.size())
        len = bytes.size();
    if (len > int(sizeof(r.payload)))
        len = int(sizeof(r.payload));
    r.payload_len = quint8(len);
    std::copy(bytes.constBegin(), bytes.constBegin() + len, reinterpret_cast<char*>(r.payload));

    // The notes are only diagnostics: the record above is filled the same way whether or not they
    // are asked for.
    if (!notes)
        return;
    const int skipped = int(std::count_if(r.pld_str.cbegin(), r.pld_str.cend(), [](QChar c) { return !is_hex_digit(c); }));
    if (skipped)
        notes->append(QStringLiteral("payload: %1 non-hexadecimal characters skipped").arg(skipped));
    // This is true only when the payload array's size cut the decoded bytes.
    if (len < bytes.size())
        notes->append(QStringLiteral("payload: %1 bytes decoded, %2 kept").arg(bytes.size()).arg(len));
    // An unknown phy name is still passed on to the sender; it only earns a note.
    if (!vexa_phy_name_known(r.phy))
        notes->append(QStringLiteral("phy: unknown name \"%1\" passed on").arg(LogText::escaped(r.phy)));
}

namespace {

// A result that is neither an object nor an array is sent as "data": null.
QJsonObject response(const QString& cmdId, const QJsonDocument& result)
{
    QJsonValue value;
    if (result.isObject())
        value = result.object();
    else if (result.isArray())
        value = result.array();
    return QJsonObject{{QStringLiteral("cmd_id"), cmdId}, {QStringLiteral("msg_type"), QStringLiteral("response")},
                       {QStringLiteral("data"), value}};
}

QJsonObject failure(const QString* cmdId, const QString& text)
{
    QJsonObject reply{{QStringLiteral("msg_type"), QStringLiteral("error")}, {QStringLiteral("data"), text}};
    // Factory failures pass no id, so their error replies carry no cmd_id.
    if (cmdId)
        reply.insert(QStringLiteral("cmd_id"), *cmdId);
    return reply;
}

QJsonObject command_data(const QJsonObject& message)
{
    // A "data" member that is not an object becomes an empty object here. It does not fall back to
    // the whole message.
    return message.contains(QStringLiteral("data")) ? message.value(QStringLiteral("data")).toObject() : message;
}

} // namespace

QJsonObject BrokerInput::run_command(const QJsonObject& message, ICommandContext& context, QString* sender)
{
    const QString type = message.value(QStringLiteral("msg_type")).toString();
    const QString cmdId = message.value(QStringLiteral("cmd_id")).toString();
    // The sender is read before the handler is built, so a reply to an unknown command can still
    // be routed.
    if (sender)
        *sender = message.value(QStringLiteral("sender")).toString();

    std::shared_ptr<ICommandHandler> handler;
    try {
        handler = CommandHandlersFactoryImpl::create(type, context);
    } catch (const UnregisteredCommand& e) {
        return failure(nullptr, e.text());
    } catch (const std::exception& e) {
        return failure(nullptr, QString::fromUtf8(e.what()));
    }
    try {
        return response(cmdId, handler->exec(command_data(message)));
    } catch (const std::exception& e) {
        return failure(&cmdId, QString::fromUtf8(e.what()));
    }
}

// Builds an error reply for a command that is never run, with the same cmd_id and sender handling
// as a run command.
QJsonObject BrokerInput::refusal(const QJsonObject& message, const QString& text, QString* sender)
{
    const QString cmdId = message.value(QStringLiteral("cmd_id")).toString();
    if (sender)
        *sender = message.value(QStringLiteral("sender")).toString();
    return failure(&cmdId, text);
}

void BrokerInput::start_command(const QJsonObject& message, ICommandContext& context, CommandDone done)
{
    const QString type = message.value(QStringLiteral("msg_type")).toString();
    const QString cmdId = message.value(QStringLiteral("cmd_id")).toString();
    const QString sender = message.value(QStringLiteral("sender")).toString();

    std::shared_ptr<ICommandHandler> handler;
    try {
        handler = CommandHandlersFactoryImpl::create(type, context);
    } catch (const UnregisteredCommand& e) {
        done(failure(nullptr, e.text()), sender);
        return;
    } catch (const std::exception& e) {
        done(failure(nullptr, QString::fromUtf8(e.what())), sender);
        return;
    }
    // The shared flag lets only one reply through. If the handler answers and then throws, the
    // exception is dropped. If it throws first, the failure is sent and any later answer is
    // ignored.
    auto answered = std::make_shared<bool>(false);
    try {
        handler->start(command_data(message), [answered, cmdId, sender, done](const QJsonDocument& result) {
            if (*answered)
                return;
            *answered = true;
            done(response(cmdId, result), sender);
        });
    } catch (const std::exception& e) {
        if (!*answered) {
            *answered = true;
            done(failure(&cmdId, QString::fromUtf8(e.what())), sender);
        }
    }
}
