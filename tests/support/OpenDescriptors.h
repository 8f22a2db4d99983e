#pragma once

// This process's open descriptors, with the device watches (inotify instances) counted apart:
// a holder search made ahead, in the background, keeps one until it has ended.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <climits>
#include <unistd.h>

struct OpenDescriptors {
    int all = 0;
    int watches = 0;
};

inline OpenDescriptors openDescriptors()
{
    OpenDescriptors open;
    const QByteArray listing = "/proc/" + QByteArray::number(::getpid()) + "/fd";
    const QDir folder(QString::fromLatin1(listing));
    for (const QString& descriptor : folder.entryList(QDir::System)) {
        char target[PATH_MAX] = {};
        const QByteArray link = QFile::encodeName(folder.filePath(descriptor));
        if (::readlink(link.constData(), target, sizeof target - 1) <= 0)
            continue; // closed since it was listed
        const QByteArray opened(target);
        if (opened == listing)
            continue; // the listing's own
        ++open.all;
        if (opened.contains("inotify"))
            ++open.watches;
    }
    return open;
}
