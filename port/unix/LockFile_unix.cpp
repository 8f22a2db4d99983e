// Serial tools' lock files. Another program's file refuses the port while the process it names
// runs (a kill() refused with EPERM counts as running) and is left exactly as it was; once that
// process has ended the file is stale. Only the holder decides, never the file's age. A stale
// file at this program's own lock path is taken over; stale files elsewhere are left alone.
// A failure leaves no file of this program's behind.

#include "LockFile.h"

#include "HolderSearch.h"
#include "PortPlatform.h"
#include "ZoltaExceptions.h"

#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace PortPlatform {

namespace {

std::function<void()>& lockTakenProbe()
{
    static std::function<void()> probe;
    return probe;
}

// A lock file is a line or two; a longer one is read this far, whatever its padding.
constexpr qsizetype MostRead = 64 * 1024;
// A file that names no process yet is read again for this long: tools create the file first
// and write their pid into it afterwards.
constexpr std::chrono::milliseconds WaitForWriter{1000};

// Where serial tools keep their lock files: the FHS's folder (a link to /run/lock on current
// systems; this program's own goes there), older tools' folders, and the ones Qt falls back to.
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

bool isSystemFolder(const struct stat& node)
{
    return S_ISDIR(node.st_mode) && node.st_uid == 0 &&
           ((node.st_mode & S_IWOTH) == 0 || (node.st_mode & S_ISVTX) != 0);
}

struct OpenedFolder {
    Descriptor handle;
    QByteArray path;
    struct stat node;
};

// The folder, opened, when it belongs to the system; a folder that is missing, another user's,
// or reached through another user's link is not looked into.
std::optional<OpenedFolder> systemFolder(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat named {};
    if (::lstat(name.constData(), &named) != 0 || (S_ISLNK(named.st_mode) && named.st_uid != 0))
        return std::nullopt;
    Descriptor folder(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened {};
    if (folder.get() < 0 || ::fstat(folder.get(), &opened) != 0 || !isSystemFolder(opened))
        return std::nullopt;
    return OpenedFolder{std::move(folder), name, opened};
}

std::vector<OpenedFolder> systemFolders()
{
    std::vector<OpenedFolder> folders;
    for (const QString& path : lockFolders()) {
        std::optional<OpenedFolder> folder = systemFolder(path);
        if (!folder)
            continue;
        // /var/lock and /run/lock are one folder on current systems.
        const bool seen = std::any_of(folders.begin(), folders.end(), [&](const OpenedFolder& f) {
            return f.node.st_dev == folder->node.st_dev && f.node.st_ino == folder->node.st_ino;
        });
        if (!seen)
            folders.push_back(std::move(*folder));
    }
    return folders;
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

QByteArray readAll(int file)
{
    QByteArray content;
    char chunk[4096];
    for (;;) {
        const ssize_t length = ::pread(file, chunk, sizeof chunk, content.size());
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0 || content.size() >= MostRead)
            return content;
        content.append(chunk, length);
    }
}

// One lock file judged: whether it is there, what it says, and which file it was.
struct Judged {
    LockVerdict verdict;
    bool exists = false;
    dev_t fileSystem = 0;
    ino_t node = 0;
};

Judged judge(int folder, const QByteArray& name, const QByteArray& path,
             const std::atomic<bool>& stop)
{
    const std::string shownPath = FileNames::shown(QFile::decodeName(path)).toStdString();
    const std::string shown = "its lock file " + shownPath;
    using Outcome = LockVerdict::Outcome;
    // Never followed and never waited on: a link or a pipe planted there is no lock file.
    const Descriptor file(::openat(folder, name.constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return {};
        const std::string why = errno == ELOOP
                                    ? " is a symbolic link"
                                    : std::string(" cannot be read: ") + std::strerror(errno);
        return {{Outcome::Unusable, shown + why}, true};
    }
    struct stat node {};
    if (::fstat(file.get(), &node) != 0 || !S_ISREG(node.st_mode))
        return {{Outcome::Unusable, shown + " is no plain file"}, true};
    const Judged stale{{}, true, node.st_dev, node.st_ino};
    const auto until = std::chrono::steady_clock::now() + WaitForWriter;
    pid_t holder = namedProcess(readAll(file.get()));
    while (holder == 0 && std::chrono::steady_clock::now() < until) {
        if (stop)
            throw EAbort();
        QThread::msleep(20);
        holder = namedProcess(readAll(file.get()));
    }
    // A file that names this very process was left by an earlier one with the same id (a
    // container's programs start with the same few ids): it is stale too.
    if (holder <= 0 || holder == ::getpid() || (::kill(holder, 0) != 0 && errno != EPERM))
        return stale;
    return {{Outcome::Held, "locked by another program (" +
                                Holder{long(holder), processName(long(holder))}.shown() +
                                ") through the lock file " + shownPath},
            true,
            node.st_dev,
            node.st_ino};
}

} // namespace

// A running holder is another program's hold on the device (EBUSY); a file that cannot be
// judged stands in the way (EEXIST); this program's own that cannot be made is a lock that
// cannot be had (ENOLCK).
void refuse(const LockVerdict& verdict)
{
    throwOpenFailure(QSerialPort::UnknownError,
                     verdict.outcome == LockVerdict::Outcome::Held ? EBUSY : EEXIST, verdict.text);
}

namespace {

[[noreturn]] void cannotMake(const QByteArray& path, int code)
{
    throwOpenFailure(QSerialPort::UnknownError, ENOLCK,
                     "its lock file " + FileNames::shown(QFile::decodeName(path)).toStdString() +
                         " cannot be made: " + std::strerror(code));
}

// This program's file, whole, under a name no other tool reads.
std::pair<Descriptor, QByteArray> writeOwnFile(int folder, const QByteArray& lockName,
                                               const QByteArray& lockPath)
{
    char content[16];
    const int length = std::snprintf(content, sizeof content, "%10ld\n", long(::getpid()));
    for (int attempt = 0;; ++attempt) {
        const QByteArray name = "." + lockName + "." + QByteArray::number(qint64(::getpid())) +
                                "." + QByteArray::number(attempt);
        Descriptor file(::openat(folder, name.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0) {
            if (errno == EEXIST && attempt < 16)
                continue; // planted there, or left by a crash: never touched
            cannotMake(lockPath, errno);
        }
        if (::fchmod(file.get(), 0644) != 0 || ::write(file.get(), content, length) != length) {
            const int code = errno;
            ::unlinkat(folder, name.constData(), 0);
            cannotMake(lockPath, code);
        }
        return {std::move(file), name};
    }
}

} // namespace

QByteArray lockFileName(const QString& device)
{
    QString name = device.startsWith(QStringLiteral("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    return "LCK.." + QFile::encodeName(name);
}

LockVerdict LockFile::judgeOthers(const QString& device, const std::atomic<bool>& stop)
{
    const QByteArray name = lockFileName(device);
    for (const OpenedFolder& folder : systemFolders()) {
        const Judged judged = judge(folder.handle.get(), name, folder.path + '/' + name, stop);
        if (judged.verdict.outcome != LockVerdict::Outcome::Free)
            return judged.verdict;
    }
    return {};
}

LockFile LockFile::take(const QString& device, const std::atomic<bool>& stop)
{
    const QByteArray name = lockFileName(device);
    std::vector<OpenedFolder> folders = systemFolders();
    const QByteArray ownPath = "/var/lock/" + name;
    if (folders.empty() || folders.front().path != "/var/lock")
        cannotMake(ownPath, ENOENT);
    for (size_t i = 1; i < folders.size(); ++i) {
        const Judged judged =
            judge(folders[i].handle.get(), name, folders[i].path + '/' + name, stop);
        if (judged.verdict.outcome != LockVerdict::Outcome::Free)
            refuse(judged.verdict);
    }

    LockFile lock;
    lock.folder_ = std::move(folders.front().handle);
    const int folder = lock.folder_.get();
    auto [file, ownName] = writeOwnFile(folder, name, ownPath);
    struct stat own {};
    ::fstat(file.get(), &own);
    // However it ends, nothing stays under the file's own name: it is linked into place, or
    // not wanted, or holds the stale file it was swapped for.
    const auto removeOwnName = qScopeGuard([&] { ::unlinkat(folder, ownName.constData(), 0); });
    const auto taken = [&] {
        lock.name_ = name;
        lock.fileSystem_ = own.st_dev;
        lock.node_ = own.st_ino;
        if (lockTakenProbe())
            lockTakenProbe()();
        return std::move(lock);
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::linkat(folder, ownName.constData(), folder, name.constData(), 0) == 0)
            return taken();
        if (errno != EEXIST)
            cannotMake(ownPath, errno);
        const Judged judged = judge(folder, name, ownPath, stop);
        if (judged.verdict.outcome != LockVerdict::Outcome::Free)
            refuse(judged.verdict);
        if (!judged.exists)
            continue; // gone since the link was tried
        // A stale file is swapped for this program's in one step, then removed only if it is
        // the very file judged: one that replaced it meanwhile is put back.
        if (::renameat2(folder, ownName.constData(), folder, name.constData(), RENAME_EXCHANGE) !=
            0) {
            if (errno == ENOENT)
                continue;
            cannotMake(ownPath, errno);
        }
        // Gone already (its owner removed it meanwhile), or the very file judged: the lock is
        // this program's.
        struct stat swapped {};
        if (::fstatat(folder, ownName.constData(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
            (swapped.st_dev == judged.fileSystem && swapped.st_ino == judged.node))
            return taken();
        if (::renameat2(folder, ownName.constData(), folder, name.constData(), RENAME_EXCHANGE) ==
            0)
            continue;
        // One of the two went meanwhile. The other program's file is put back where it was;
        // where it is the one that went, the lock at the name is this program's own.
        if (::renameat2(folder, ownName.constData(), folder, name.constData(), RENAME_NOREPLACE) ==
            0)
            continue;
        struct stat atName {};
        if (::fstatat(folder, name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
            atName.st_dev == own.st_dev && atName.st_ino == own.st_ino)
            return taken();
        cannotMake(ownPath, EBUSY);
    }
    cannotMake(ownPath, EBUSY);
}

LockFile::LockFile(LockFile&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)),
      fileSystem_(other.fileSystem_), node_(other.node_)
{
}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        fileSystem_ = other.fileSystem_;
        node_ = other.node_;
    }
    return *this;
}

LockFile::~LockFile()
{
    remove();
}

void LockFile::remove() noexcept
{
    // Only this program's own file: in the sticky lock folder no other user can have replaced
    // it, but it is looked at all the same.
    struct stat node {};
    if (folder_.get() >= 0 && !name_.isEmpty() &&
        ::fstatat(folder_.get(), name_.constData(), &node, AT_SYMLINK_NOFOLLOW) == 0 &&
        node.st_dev == fileSystem_ && node.st_ino == node_)
        ::unlinkat(folder_.get(), name_.constData(), 0);
    folder_ = Descriptor(-1);
    name_.clear();
}

void setLockTakenProbe(std::function<void()> probe)
{
    lockTakenProbe() = std::move(probe);
}

} // namespace PortPlatform
