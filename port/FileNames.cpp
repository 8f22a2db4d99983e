// Device names between the system's bytes and text, and escaped for showing.

#include "FileNames.h"

namespace FileNames {

namespace {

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

// Writes through isText unconditionally, so it must not be null.
QString fromSystem(QByteArrayView bytes, bool* isText)
{
    *isText = bytes.isValidUtf8();
    if (*isText)
        return QString::fromUtf8(bytes);
    QString name;
    // The cast matters where char is signed: byte 0xE9 would be negative there and pass for ASCII.
    // Control characters below 0x80 stay raw here; shown() escapes them, and leaves the
    // backslashes written here alone.
    for (const char byte : bytes)
        name += uchar(byte) < 0x80 ? QString(QLatin1Char(byte)) : hexEscape(uchar(byte), 2);
    return name;
}

QString shown(const QString& name)
{
    QString text;
    text.reserve(name.size());
    for (qsizetype at = 0; at < name.size(); ++at) {
        const QChar unit = name.at(at);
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
        // The loop's own step covers one unit; a pair needs one more.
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

QString inWords(const QStringList& names)
{
    // An empty list must take the first branch, as last() needs an element.
    return names.size() < 2 ? names.join(QString())
                            : names.mid(0, names.size() - 1).join(QStringLiteral(", ")) +
                                  QStringLiteral(" and ") + names.last();
}

} // namespace FileNames
