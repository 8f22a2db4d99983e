// The lock files of serial tools (LCK..<name> in /var/lock and its kin, as uucp, cu, minicom,
// lockdev and Qt write them), judged before the device is opened: a file whose process still
// runs refuses the port and is left as it was; a file whose process has ended is removed. Only
// the holder decides, never the file's age, so Qt's own opening, which takes any file older
// than 30 s for stale, never meets another program's file. A running holder's file is never
// touched.

#include "PortPlatform.h"

#include "HolderSearch.h"
#include "UnixDescriptors.h"

#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace PortPlatform {

namespace {

// Where serial tools keep their lock files: the FHS's folder (a link to /run/lock on current
// systems), older tools' folders, and the ones Qt falls back to where those cannot be written.
QStringList lockFolders()
{
    return {QStringLiteral("/var/lock"),
            QStringLiteral("/run/lock"),
            QStringLiteral("/var/lock/lockdev"),
            QStringLiteral("/var/spool/locks"),
            QStringLiteral("/var/spool/uucp"),
            QStringLiteral("/etc/locks"),
            QStringLiteral("/tmp"),
            QStringLiteral("/var/tmp"),
            QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
}

// The process a lock file names: its first number, as ASCII after any padding (the FHS's ten
// digits and a newline, minicom's "pid name user", Qt's "pid", "name" and "host" lines), or the
// four bytes of a binary pid, as old uucp wrote it. 0 when it names none.
pid_t namedProcess(const QByteArray& content)
{
    const auto isText = [](char c) { return (c >= '0' && c <= '9') || std::isspace(uchar(c)); };
    if (content.size() == 4 && !std::all_of(content.begin(), content.end(), isText)) {
        qint32 binary = 0;
        std::memcpy(&binary, content.constData(), sizeof binary);
        return binary > 0 ? pid_t(binary) : 0;
    }
    qsizetype at = 0;
    while (at < content.size() && std::isspace(uchar(content[at])))
        ++at;
    qint64 pid = 0;
    for (; at < content.size() && content[at] >= '0' && content[at] <= '9'; ++at) {
        pid = pid * 10 + (content[at] - '0');
        if (pid > std::numeric_limits<pid_t>::max())
            return 0;
    }
    return pid_t(pid);
}

// Why one lock file refuses the device: its running holder, named, or why it cannot be judged
// or cleared away; empty when there is no such file or it was stale and is gone.
std::string judge(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const std::string shown = "its lock file " + FileNames::shown(path).toStdString();
    struct stat node {};
    if (::lstat(name.constData(), &node) != 0)
        return {}; // none, or in a folder this user cannot look into, where Qt never puts one
    // Never followed and never waited on: a link or a pipe planted in /tmp is no lock file.
    const Descriptor file(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return errno == ENOENT ? std::string() : shown + " cannot be read: " + std::strerror(errno);
    if (::fstat(file.get(), &node) != 0 || !S_ISREG(node.st_mode))
        return shown + " is no plain file";
    char content[128];
    const ssize_t length = ::read(file.get(), content, sizeof content);
    if (length < 0)
        return shown + " cannot be read: " + std::strerror(errno);
    const pid_t holder = namedProcess(QByteArray(content, length));
    // A file that names this very process was left by an earlier one with the same id (a
    // container's programs start with the same few ids): it is stale too.
    if (holder > 0 && holder != ::getpid() && (::kill(holder, 0) == 0 || errno == EPERM))
        return "locked by another program (" +
               Holder{long(holder), processName(long(holder))}.shown() + ")";
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return shown + ", whose program has ended, cannot be removed: " + std::strerror(errno);
    return {};
}

} // namespace

std::string lockedBy(const QString& device)
{
    // Named as the device is under /dev, with every '/' as '_': /dev/pts/3 is LCK..pts_3.
    QString name = device.startsWith(QStringLiteral("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    for (const QString& folder : lockFolders()) {
        if (std::string refusal = judge(folder + QStringLiteral("/LCK..") + name); !refusal.empty())
            return refusal;
    }
    return {};
}

} // namespace PortPlatform
