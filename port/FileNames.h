#pragma once

// Device names as the system gives them, and as people are shown them.
//
// Qt hands a file name to the system as UTF-8 on Unix (QFile::encodeName, which the port uses
// too), so a name given in bytes that are no UTF-8 names nothing it can open. Such a name
// is kept only to be shown in the refusal. Windows names are UTF-16 text.

#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace FileNames {

// A name given as bytes (an environment variable, a command-line argument) as text. For bytes
// that are no UTF-8, isText is set false and the name comes back as its bytes, each one beyond
// ASCII written \xNN, for a message to show.
QString fromSystem(QByteArrayView bytes, bool* isText);

// The name for a message or a label: control characters (a carriage return that would write
// over the line, a line break, an escape sequence) shown as \r, \n, \t, \xNN or \uNNNN;
// everything printable as it is.
QString shown(const QString& name);
QStringList shown(const QStringList& names);

// Names as a sentence lists them: "a", "a and b", "a, b and c".
QString inWords(const QStringList& names);

} // namespace FileNames
