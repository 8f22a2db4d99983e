#pragma once

// Device names as the system has them, and as people are shown them.
//
// On Unix a file name is bytes, which need not be UTF-8. A name read from the environment or
// the command line is kept in a QString whole: a byte that starts no UTF-8 character is held as
// a lone low surrogate (U+DC80 to U+DCFF, which no decoded text contains), so toBytes gives back
// the very bytes that fromBytes was given. Windows names are UTF-16 and need none of this.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace FileNames {

// A name given as bytes (an environment variable, a command-line argument), kept whole.
QString fromBytes(const QByteArray& bytes);

// The bytes to hand the system for a name that fromBytes made (any other text as UTF-8).
QByteArray toBytes(const QString& name);

// Whether the name holds bytes that are no UTF-8, which Qt's own file functions cannot pass on.
bool holdsRawBytes(const QString& name);

// The name for a message or a label: control characters (a carriage return that would write
// over the line, a line break, an escape sequence) shown as \r, \n, \t, \xNN or \uNNNN, and a
// byte that is no UTF-8 as \xNN; everything printable as it is.
QString shown(const QString& name);
QStringList shown(const QStringList& names);

} // namespace FileNames
