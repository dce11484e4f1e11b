/*
 * Bounds text kept for logs and escapes control characters in it. A LogText keeps a prefix of its
 * appended parts up to max_ and counts every character past that. cut applies the bound to a
 * single string, and left never splits a surrogate pair.
 */
#include "LogText.h"

#include <algorithm>

QString LogText::left(const QString& text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // A negative bound acts as 0.
    int n = qMax(0, maxChars);
    // With max 2, "a" followed by one emoji (three UTF-16 units) gives "a".
    if (n > 0 && text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

void LogText::append(const QString& part)
{
    // Once anything is left out, later parts are only counted, even short ones, so kept_ stays a
    // prefix of the whole.
    if (leftOut_ > 0) {
        leftOut_ += part.size();
        return;
    }
    const int room = max_ - kept_.size();
    const QString kept = left(part, room);
    kept_ += kept;
    // A surrogate dropped by left is counted too. With max 4 and "abc" kept, appending "de" keeps
    // "abcd" and counts 1.
    leftOut_ += part.size() - kept.size();
}

QString LogText::text() const
{
    if (leftOut_ == 0)
        return kept_;
    return kept_ + QStringLiteral(" [%1 characters left out]").arg(leftOut_);
}

QString LogText::cut(const QString& text, int maxChars)
{
    // The result can exceed maxChars by the length of the marker.
    if (text.size() <= maxChars)
        return text;
    LogText bound(maxChars);
    bound.append(text);
    return bound.text();
}

QString LogText::escaped(const QString& text)
{
    const auto control = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; };
    // C1 controls (U+009B starts an escape sequence on some terminals) and the Unicode line and
    // paragraph separators, which some viewers break lines at.
    const auto wide = [](QChar c) {
        return (c.unicode() >= 0x80 && c.unicode() <= 0x9F) || c.unicode() == 0x2028 || c.unicode() == 0x2029;
    };
    // Text with nothing to escape is returned as given.
    if (std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return control(c) || wide(c); }))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    static const char kHex[] = "0123456789ABCDEF";
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (control(c)) {
            out += QLatin1String("\\x");
            // Since u < 0x80 here, two digits suffice: a line feed becomes "\x0A".
            out += QLatin1Char(kHex[u >> 4]);
            out += QLatin1Char(kHex[u & 0xF]);
        } else if (wide(c)) {
            out += QLatin1String("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out += QLatin1Char(kHex[(u >> shift) & 0xF]);
        } else {
            out += c;
        }
    }
    return out;
}
