// Qt Serial Port's lock file (the LCK.. convention of serial tools), judged by Qt's own rules
// before the device is opened, so that a port another program has locked is refused before its
// line is touched. A live holder's file is left alone; a stale one is removed, as Qt's own
// opening would remove it.

#include "PortPlatform.h"

#include "HolderSearch.h"

#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

namespace PortPlatform {

namespace {

// The one file Qt Serial Port locks for a device: in the first of its folders that can be read
// and either holds the file already or can be written, named after the device's name under
// /dev with every '/' as '_'. Empty where no folder will do.
QString qtLockFilePath(const QString& device)
{
    static const QStringList folders = {
        QStringLiteral("/var/lock"),
        QStringLiteral("/etc/locks"),
        QStringLiteral("/var/spool/locks"),
        QStringLiteral("/var/spool/uucp"),
        QStringLiteral("/tmp"),
        QStringLiteral("/var/tmp"),
        QStringLiteral("/var/lock/lockdev"),
        QStringLiteral("/run/lock"),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    QString name = device.startsWith(QStringLiteral("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    for (const QString& folder : folders) {
        const QString path = folder + QStringLiteral("/LCK..") + name;
        const QFileInfo folderInfo(folder);
        if (folderInfo.isReadable() && (QFileInfo::exists(path) || folderInfo.isWritable()))
            return path;
    }
    return {};
}

} // namespace

std::string lockFileHolder(const QString& device)
{
    const QString path = qtLockFilePath(device);
    if (path.isEmpty())
        return "no folder for its lock file can be written";
    // QLockFile judges a file as Qt's opening will: a holder that still runs (and is the
    // program that wrote the file) keeps it, anything else is stale and goes.
    QLockFile lock(path);
    if (lock.tryLock(0)) {
        lock.unlock();
        return {};
    }
    qint64 pid = 0;
    QString host, application;
    if (lock.error() == QLockFile::LockFailedError && lock.getLockInfo(&pid, &host, &application))
        return "locked by another program (" + Holder{long(pid), processName(long(pid))}.shown() +
               ")";
    return "its lock file " + FileNames::shown(path).toStdString() + " cannot be made";
}

} // namespace PortPlatform
