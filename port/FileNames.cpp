#include "FileNames.h"

namespace FileNames {

namespace {

constexpr char16_t RawByteBase = 0xDC00; // a raw byte b (0x80 to 0xFF) is held as U+DC00 + b

// Whether the unit at name[at] holds a raw byte: a low surrogate in that range that is not the
// second half of a character beyond U+FFFF.
bool isRawByteAt(const QString& name, qsizetype at)
{
    const char16_t unit = name.at(at).unicode();
    return unit >= RawByteBase + 0x80 && unit <= RawByteBase + 0xFF &&
           !(at > 0 && name.at(at - 1).isHighSurrogate());
}

// The UTF-8 character that starts at bytes[at]: its code point and its length in bytes; a
// length of 0 where none starts (a stray continuation byte, a cut-off or overlong sequence, an
// encoded surrogate, a code point beyond U+10FFFF).
struct Utf8Character {
    char32_t codePoint = 0;
    qsizetype length = 0;
};

Utf8Character utf8CharacterAt(const QByteArray& bytes, qsizetype at)
{
    const auto lead = uchar(bytes.at(at));
    if (lead < 0x80)
        return {lead, 1};
    // Lead bytes of two, three and four bytes, and the smallest code point each may encode.
    struct Form {
        uchar mask;
        uchar lead;
        qsizetype length;
        char32_t smallest;
    };
    static constexpr Form forms[] = {
        {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const Form* form = nullptr;
    for (const Form& candidate : forms) {
        if ((lead & candidate.mask) == candidate.lead)
            form = &candidate;
    }
    if (!form)
        return {};
    const qsizetype length = form->length;
    char32_t codePoint = lead & ~form->mask & 0xFF;
    if (at + length > bytes.size())
        return {};
    for (qsizetype next = at + 1; next < at + length; ++next) {
        const auto continuation = uchar(bytes.at(next));
        if ((continuation & 0xC0) != 0x80)
            return {};
        codePoint = (codePoint << 6) | (continuation & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    if (codePoint < form->smallest || codePoint > 0x10FFFF || surrogate)
        return {};
    return {codePoint, length};
}

// Qt counts the line and paragraph separators as printable; a label would break its line there.
bool breaksTheLine(char32_t codePoint)
{
    const QChar::Category category = QChar::category(codePoint);
    return category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
}

QString hexEscape(char32_t value, int digits)
{
    const QChar letter = digits == 2 ? u'x' : digits == 4 ? u'u' : u'U';
    return u'\\' + QString(letter) +
           QString::number(quint32(value), 16).rightJustified(digits, u'0');
}

} // namespace

QString fromBytes(const QByteArray& bytes)
{
    QString name;
    name.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        const Utf8Character character = utf8CharacterAt(bytes, at);
        if (character.length == 0) {
            name += QChar(char16_t(RawByteBase + uchar(bytes.at(at))));
            ++at;
            continue;
        }
        name += QString::fromUcs4(&character.codePoint, 1);
        at += character.length;
    }
    return name;
}

QByteArray toBytes(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype textStart = 0; // of the text since the last raw byte
    for (qsizetype at = 0; at < name.size(); ++at) {
        if (!isRawByteAt(name, at))
            continue;
        bytes += QStringView(name).mid(textStart, at - textStart).toUtf8();
        bytes += char(name.at(at).unicode() - RawByteBase);
        textStart = at + 1;
    }
    bytes += QStringView(name).mid(textStart).toUtf8();
    return bytes;
}

bool holdsRawBytes(const QString& name)
{
    for (qsizetype at = 0; at < name.size(); ++at) {
        if (isRawByteAt(name, at))
            return true;
    }
    return false;
}

QString shown(const QString& name)
{
    QString text;
    text.reserve(name.size());
    for (qsizetype at = 0; at < name.size(); ++at) {
        const QChar unit = name.at(at);
        if (isRawByteAt(name, at)) {
            text += hexEscape(unit.unicode() - RawByteBase, 2);
            continue;
        }
        char32_t codePoint = unit.unicode();
        qsizetype units = 1;
        if (unit.isHighSurrogate() && at + 1 < name.size() && name.at(at + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(unit, name.at(at + 1));
            units = 2;
        }
        if (codePoint == u'\r')
            text += QStringLiteral("\\r");
        else if (codePoint == u'\n')
            text += QStringLiteral("\\n");
        else if (codePoint == u'\t')
            text += QStringLiteral("\\t");
        else if (!QChar::isPrint(codePoint) || breaksTheLine(codePoint))
            text += hexEscape(codePoint, codePoint < 0x100 ? 2 : codePoint < 0x10000 ? 4 : 8);
        else
            text += QStringView(name).mid(at, units);
        at += units - 1;
    }
    return text;
}

QStringList shown(const QStringList& names)
{
    QStringList texts;
    for (const QString& name : names)
        texts << shown(name);
    return texts;
}

} // namespace FileNames
