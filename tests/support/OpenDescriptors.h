#pragma once

// How many descriptors this process has open.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <climits>
#include <unistd.h>

inline int openDescriptors()
{
    int open = 0;
    const QByteArray listing = "/proc/" + QByteArray::number(::getpid()) + "/fd";
    const QDir folder(QString::fromLatin1(listing));
    for (const QString& descriptor : folder.entryList(QDir::System)) {
        char target[PATH_MAX] = {};
        const QByteArray link = QFile::encodeName(folder.filePath(descriptor));
        if (::readlink(link.constData(), target, sizeof target - 1) <= 0)
            continue; // closed since it was listed
        if (QByteArray(target) == listing)
            continue; // the listing's own
        ++open;
    }
    return open;
}
