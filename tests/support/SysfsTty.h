#pragma once

// A made-up /sys laid out as the kernel lays it out: each entry of class/tty is a symbolic
// link into devices/, where the device's attributes are.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class SysfsTty {
public:
    bool isValid() const { return root_.isValid(); }
    QString ttyFolder() const { return root_.filePath(QStringLiteral("class/tty")); }

    // A tty entry; type, when given, is its "type" attribute (0: no UART behind a ttyS).
    bool add(const QString& name, const QByteArray& type = {})
    {
        const QString device = QStringLiteral("devices/platform/serial/tty/") + name;
        QDir root(root_.path());
        if (!root.mkpath(device) || !root.mkpath(QStringLiteral("class/tty")))
            return false;
        if (!type.isNull()) {
            QFile attribute(root.filePath(device + QStringLiteral("/type")));
            if (!attribute.open(QIODevice::WriteOnly) || attribute.write(type) != type.size())
                return false;
        }
        return QFile::link(QStringLiteral("../../") + device,
                           root.filePath(QStringLiteral("class/tty/") + name));
    }

private:
    QTemporaryDir root_;
};
