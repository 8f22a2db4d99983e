// Which device port 1 is, how it is described to the user, and how a name given for it is
// resolved to a device node. Nothing is opened: the choice reads /sys and the environment. A
// name is shown escaped.

#include "PortPlatform.h"

#include "PortChoice.h"

#include <QFile>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace PortPlatform {

QByteArray portVariable(quint16 comNumber)
{
    return "ZOLTA_COM" + QByteArray::number(comNumber);
}

PortName portName(quint16 comNumber)
{
    // Blank is unset: a variable left empty, or holding a stray space, names no device.
    const QByteArray variable = qgetenv(portVariable(comNumber).constData());
    bool isText = true;
    const QString mapped =
        variable.trimmed().isEmpty() ? QString() : FileNames::fromSystem(variable, &isText);
    const QString setBy =
        mapped.isEmpty() ? QString() : QString::fromLatin1(portVariable(comNumber));
    if (comNumber == 1) {
        const PortChoice::Choice choice = PortChoice::portOne(
            mapped, mapped.isEmpty() ? PortChoice::listTtys() : QList<PortChoice::Tty>{});
        return {choice.device, choice.passedOver, setBy, isText};
    }
    if (!mapped.isEmpty())
        return {mapped, {}, setBy, isText};
    return {QStringLiteral("/dev/ttyS%1").arg(int(comNumber) - 1), {}, {}};
}

QString portDescription(quint16 comNumber)
{
    const PortName named = portName(comNumber);
    const QString& device = named.device;
    QString what;
    if (!named.setBy.isEmpty())
        what = QStringLiteral("set by ") + named.setBy;
    else if (device.startsWith(QStringLiteral("/dev/ttyUSB")))
        what = QStringLiteral("the USB serial adapter");
    else
        what = QStringLiteral("the built-in serial port");
    return QStringLiteral("Port %1: %2, %3").arg(comNumber).arg(FileNames::shown(device), what);
}

QString passedOverLine(quint16 comNumber, const QString& device, const QStringList& passedOver)
{
    return PortChoice::passedOverLine(device, passedOver,
                                      QStringLiteral("Set %1 to use another device.")
                                          .arg(QString::fromLatin1(portVariable(comNumber))));
}

QString resolveDevice(const QString& name)
{
    const bool isPath = name.startsWith(u'/') || name.startsWith(QStringLiteral("./")) ||
                        name.startsWith(QStringLiteral("../"));
    const QString path = isPath ? name : QStringLiteral("/dev/") + name;
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved) &&
        QByteArrayView(resolved).isValidUtf8())
        return QFile::decodeName(resolved);
    return path; // missing or unreadable (the hold says why), or a node named in other bytes
}

} // namespace PortPlatform
