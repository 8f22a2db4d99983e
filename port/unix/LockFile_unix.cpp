// Serial tools' lock files. Another program's file refuses the port while the process it names
// runs (a kill() refused with EPERM counts as running) and is left exactly as it was; once that
// process has ended the file is stale, and it is taken over. A file that names no process at all
// is never removed. Only the holder decides, never the file's age. Nothing in the lock folder is
// opened before it is known to be a plain file of the folder's own file system, so a link, a
// pipe, a device or another user's mount there is never followed or waited on. A failure leaves
// no file of this program's behind.

#include "LockFile.h"

#include "HolderSearch.h"
#include "PortPlatform.h"
#include "ZoltaExceptions.h"

#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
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
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace PortPlatform {

namespace {

std::function<void()>& lockTakenProbe()
{
    static std::function<void()> probe;
    return probe;
}

// The one lock folder every serial tool on Debian uses (a link to /run/lock).
constexpr char LockFolder[] = "/var/lock";
// A lock file is a line or two; a longer one is read this far, whatever its padding.
constexpr qsizetype MostRead = 64 * 1024;
// A file that names no process yet is read again for this long: tools create the file first
// and write their pid into it afterwards.
constexpr std::chrono::milliseconds WaitForWriter{1000};
// Room for "LCK.." and a temporary name's suffix within a file name's 255 bytes.
constexpr qsizetype LongestName = 200;

std::string userName(uid_t user)
{
    passwd entry{};
    passwd* found = nullptr;
    char text[1024];
    if (::getpwuid_r(user, &entry, text, sizeof text, &found) == 0 && found)
        return "user " + std::string(found->pw_name);
    return "uid " + std::to_string(user);
}

std::string shownPath(const QByteArray& name)
{
    return FileNames::shown(QFile::decodeName(QByteArray(LockFolder) + '/' + name)).toStdString();
}

// This program's own lock file cannot be had: the system's words, or the folder's fault.
[[noreturn]] void cannotMake(const QByteArray& name, const std::string& why)
{
    throwOpenFailure(DeviceError::UnknownError, ENOLCK,
                     "its lock file " + shownPath(name) + " cannot be made: " + why);
}

// Descriptors run out before a file could be looked at: said as such, never blamed on a file.
void refuseIfOutOfDescriptors(int code)
{
    if (code == EMFILE || code == ENFILE)
        throwOpenFailure(DeviceError::UnknownError, code, systemReason(code));
}

// The lock folder as its files are looked up: its descriptor and its file system.
struct InFolder {
    int handle;
    dev_t fileSystem;
};

// The lock folder, opened; throws this program's lock file's refusal, naming the fault, unless
// the folder belongs to the system.
Descriptor lockFolder(const QByteArray& lockName, dev_t* fileSystem)
{
    const std::string folder = LockFolder;
    struct stat named {};
    if (::lstat(LockFolder, &named) != 0)
        cannotMake(lockName, folder + " is missing");
    if (S_ISLNK(named.st_mode) && named.st_uid != 0)
        cannotMake(lockName, folder + " is a link of " + userName(named.st_uid) + "'s");
    Descriptor opened(::open(LockFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat node {};
    if (opened.get() < 0 || ::fstat(opened.get(), &node) != 0) {
        refuseIfOutOfDescriptors(errno);
        cannotMake(lockName, folder + ": " + std::strerror(errno));
    }
    if (node.st_uid != 0)
        cannotMake(lockName, folder + " belongs to " + userName(node.st_uid) + ", not to root");
    if ((node.st_mode & S_IWOTH) != 0 && (node.st_mode & S_ISVTX) == 0)
        cannotMake(lockName, folder + " can be written by every user but lacks the sticky bit, so "
                                      "any of them could remove another's lock file");
    *fileSystem = node.st_dev;
    return opened;
}

// The process a lock file names: its first number, as ASCII after any padding (the FHS's ten
// digits and a newline, minicom's "pid name user", Qt's "pid", "name" and "host" lines), or a
// binary pid of four bytes (old uucp) or eight (microcom). 0 when it names none.
pid_t namedProcess(const QByteArray& content)
{
    const auto isText = [](char c) { return (c >= '0' && c <= '9') || std::isspace(uchar(c)); };
    if ((content.size() == 4 || content.size() == 8) &&
        !std::all_of(content.begin(), content.end(), isText)) {
        qint64 binary = 0;
        if (content.size() == 4) {
            qint32 four = 0;
            std::memcpy(&four, content.constData(), sizeof four);
            binary = four;
        } else {
            std::memcpy(&binary, content.constData(), sizeof binary);
        }
        return binary > 0 && binary <= std::numeric_limits<pid_t>::max() ? pid_t(binary) : 0;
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
    uid_t owner = 0;
    pid_t holder = 0;
};

Judged judge(InFolder folder, const QByteArray& name, const std::atomic<bool>& stop)
{
    const std::string shown = "its lock file " + shownPath(name);
    using Outcome = LockVerdict::Outcome;
    const auto unusable = [&](const std::string& why) {
        return Judged{{Outcome::Unusable, shown + why}, true};
    };
    // Taken hold of without being opened (O_PATH) and looked at without asking its file
    // system, then opened through that very hold: a mount of another user's own there (a FUSE
    // file that never answers) or a device node linked in is never opened, even when it is
    // put in place between the look and the opening.
    const Descriptor held(
        ::openat(folder.handle, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct statx seen {};
    if (held.get() < 0 || ::statx(held.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                                  STATX_TYPE | STATX_INO | STATX_UID, &seen) != 0) {
        if (errno == ENOENT)
            return {};
        refuseIfOutOfDescriptors(errno);
        return unusable(std::string(" cannot be read: ") + std::strerror(errno));
    }
    if (S_ISLNK(seen.stx_mode))
        return unusable(" is a symbolic link");
    if (makedev(seen.stx_dev_major, seen.stx_dev_minor) != folder.fileSystem)
        return unusable(" is a mount point of its own");
    if (!S_ISREG(seen.stx_mode))
        return unusable(" is no plain file");
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(held.get());
    const Descriptor file(::open(self.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        refuseIfOutOfDescriptors(errno);
        return unusable(std::string(" cannot be read: ") + std::strerror(errno));
    }
    const auto until = std::chrono::steady_clock::now() + WaitForWriter;
    QByteArray content = readAll(file.get());
    pid_t holder = namedProcess(content);
    while (holder == 0 && std::chrono::steady_clock::now() < until) {
        if (stop)
            throw EAbort();
        QThread::msleep(20);
        content = readAll(file.get());
        holder = namedProcess(content);
    }
    const Judged stale{{}, true, folder.fileSystem, seen.stx_ino, seen.stx_uid, holder};
    // An empty file is a tool that ended between making it and writing it; one with something
    // else in it is no lock file this program can read, and stays.
    if (holder == 0 && !content.isEmpty())
        return unusable(" names no process");
    // A file that names this very process was left by an earlier one with the same id (a
    // container's programs start with the same few ids): it is stale too.
    if (holder == 0 || holder == ::getpid() || (::kill(holder, 0) != 0 && errno != EPERM))
        return stale;
    return {{Outcome::Held, "locked by another program (" + holderOf(long(holder)).shown() +
                                ") through the lock file " + shownPath(name)},
            true};
}

// Gives the open file, which has no name, the name in the folder; fails with EEXIST where there
// is one already.
bool linkInto(int file, InFolder folder, const QByteArray& name)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(file);
    if (::linkat(AT_FDCWD, self.constData(), folder.handle, name.constData(), AT_SYMLINK_FOLLOW) ==
        0)
        return true;
    // Without /proc (a bare chroot) only a privileged process may link a descriptor itself.
    return errno == ENOENT &&
           ::linkat(file, "", folder.handle, name.constData(), AT_EMPTY_PATH) == 0;
}

// This program's file, whole and without a name yet.
Descriptor writeOwnFile(InFolder folder, const QByteArray& name)
{
    char content[16];
    const int length = std::snprintf(content, sizeof content, "%10ld\n", long(::getpid()));
    Descriptor file(::openat(folder.handle, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        refuseIfOutOfDescriptors(errno);
        cannotMake(name, std::strerror(errno));
    }
    if (::fchmod(file.get(), 0644) != 0 || ::write(file.get(), content, length) != length)
        cannotMake(name, std::strerror(errno));
    return file;
}

// A temporary name nobody can foresee, for the file while it is swapped for a stale one.
QByteArray unforeseenName(const QByteArray& name)
{
    return "." + name + "." + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

// Puts this program's file at one lock name: linked where the name is free, swapped for a stale
// file that is still the very file judged. Throws the refusal of a file that holds the device.
void placeAt(int file, const struct stat& own, InFolder folder, const QByteArray& name,
             const std::atomic<bool>& stop)
{
    const int handle = folder.handle;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (linkInto(file, folder, name))
            return;
        if (errno != EEXIST) {
            refuseIfOutOfDescriptors(errno);
            cannotMake(name, std::strerror(errno));
        }
        const Judged judged = judge(folder, name, stop);
        if (judged.verdict.outcome != LockVerdict::Outcome::Free)
            refuse(judged.verdict);
        if (!judged.exists)
            continue; // gone since the link was tried
        // A stale file is swapped for this program's in one step, then removed only if it is
        // the very file judged: one that replaced it meanwhile is put back.
        QByteArray swap = unforeseenName(name);
        for (int tries = 0; !linkInto(file, folder, swap); ++tries) {
            if (errno != EEXIST || tries == 8)
                cannotMake(name, std::strerror(errno));
            swap = unforeseenName(name);
        }
        const auto removeSwapName = qScopeGuard([&] { ::unlinkat(handle, swap.constData(), 0); });
        if (::renameat2(handle, swap.constData(), handle, name.constData(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT)
                continue;
            // In the sticky lock folder only its owner and root may move another's file.
            if ((errno == EPERM || errno == EACCES) && judged.owner != ::geteuid())
                cannotMake(name,
                           "it is stale (" +
                               (judged.holder > 0
                                    ? "pid " + std::to_string(judged.holder) + " has ended"
                                    : std::string("empty: no program wrote its pid into it")) +
                               ") but belongs to " + userName(judged.owner) +
                               ": only that user or root can remove it");
            cannotMake(name, std::strerror(errno));
        }
        // Gone already (its owner removed it meanwhile), or the very file judged: the lock is
        // this program's.
        struct stat swapped {};
        if (::fstatat(handle, swap.constData(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
            (swapped.st_dev == judged.fileSystem && swapped.st_ino == judged.node))
            return;
        if (::renameat2(handle, swap.constData(), handle, name.constData(), RENAME_EXCHANGE) == 0)
            continue;
        // One of the two went meanwhile. The other program's file is put back where it was;
        // where it is the one that went, the lock at the name is this program's own.
        if (::renameat2(handle, swap.constData(), handle, name.constData(), RENAME_NOREPLACE) == 0)
            continue;
        struct stat atName {};
        if (::fstatat(handle, name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
            atName.st_dev == own.st_dev && atName.st_ino == own.st_ino)
            return;
        cannotMake(name, std::strerror(EBUSY));
    }
    cannotMake(name, std::strerror(EBUSY));
}

} // namespace

// A running holder is another program's hold on the device (EBUSY); a file that cannot be
// judged stands in the way (EEXIST).
void refuse(const LockVerdict& verdict)
{
    throwOpenFailure(DeviceError::UnknownError,
                     verdict.outcome == LockVerdict::Outcome::Held ? EBUSY : EEXIST, verdict.text);
}

QByteArray lockFileName(const QString& device)
{
    QString name = device.startsWith(QStringLiteral("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    return "LCK.." + QFile::encodeName(name);
}

std::vector<QByteArray> lockFileNames(const QString& device, const QString& named)
{
    std::vector<QByteArray> names{lockFileName(device)};
    const auto add = [&](const QByteArray& path) {
        QList<QByteArray> forms{path.mid(path.lastIndexOf('/') + 1)};
        if (path.startsWith("/dev/"))
            forms.prepend(path.mid(5).replace('/', '_'));
        for (const QByteArray& form : forms) {
            const QByteArray name = "LCK.." + form;
            if (!form.isEmpty() && form != "." && form != ".." && form.size() <= LongestName &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    };
    add(QFile::encodeName(device));
    if (!named.isEmpty())
        add(QFile::encodeName(named));
    struct stat node {};
    if (::stat(QFile::encodeName(device).constData(), &node) == 0 && S_ISCHR(node.st_mode)) {
        const DeviceNames inDev = namesInDev(node.st_rdev);
        for (const auto* paths : {&inDev.nodes, &inDev.links}) {
            for (const std::string& path : *paths)
                add(QByteArray::fromStdString(path));
        }
    }
    return names;
}

LockVerdict LockFile::judgeOthers(const QString& device, const std::atomic<bool>& stop,
                                  const QString& named)
{
    const std::vector<QByteArray> names = lockFileNames(device, named);
    dev_t fileSystem = 0;
    const Descriptor opened = lockFolder(names.front(), &fileSystem);
    const InFolder folder{opened.get(), fileSystem};
    for (const QByteArray& name : names) {
        const Judged judged = judge(folder, name, stop);
        if (judged.verdict.outcome != LockVerdict::Outcome::Free)
            return judged.verdict;
    }
    return {};
}

LockFile LockFile::take(const QString& device, const std::atomic<bool>& stop, const QString& named)
{
    // The name the user gave is only judged: another device may have the same last part.
    const std::vector<QByteArray> names = lockFileNames(device);
    LockFile lock;
    dev_t fileSystem = 0;
    lock.folder_ = lockFolder(names.front(), &fileSystem);
    const InFolder folder{lock.folder_.get(), fileSystem};
    const Descriptor file = writeOwnFile(folder, names.front());
    struct stat own {};
    ::fstat(file.get(), &own);
    lock.fileSystem_ = own.st_dev;
    lock.node_ = own.st_ino;
    // Each name placed is the lock's at once, so whatever refuses a later one lets go of it.
    for (const QByteArray& name : lockFileNames(device, named)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            if (const Judged judged = judge(folder, name, stop);
                judged.verdict.outcome != LockVerdict::Outcome::Free)
                refuse(judged.verdict);
            continue;
        }
        placeAt(file.get(), own, folder, name, stop);
        lock.names_.push_back(name);
    }
    if (lockTakenProbe())
        lockTakenProbe()();
    return lock;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        names_ = std::exchange(other.names_, {});
        fileSystem_ = other.fileSystem_;
        node_ = other.node_;
    }
    return *this;
}

void LockFile::remove() noexcept
{
    // Only this program's own file: in the sticky lock folder no other user can have replaced
    // it, but each name is looked at all the same.
    for (const QByteArray& name : names_) {
        struct stat node {};
        if (folder_.get() >= 0 &&
            ::fstatat(folder_.get(), name.constData(), &node, AT_SYMLINK_NOFOLLOW) == 0 &&
            node.st_dev == fileSystem_ && node.st_ino == node_)
            ::unlinkat(folder_.get(), name.constData(), 0);
    }
    folder_ = Descriptor(-1);
    names_.clear();
}

void setLockTakenProbe(std::function<void()> probe)
{
    lockTakenProbe() = std::move(probe);
}

} // namespace PortPlatform
