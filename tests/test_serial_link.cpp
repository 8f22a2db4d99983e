// The serial link against pseudo-terminals that the test owns: line settings, the bytes of
// command lines, failures of opening and writing, and a far end that hangs up.

#include "ComPort.h"
#include "HolderSearch.h"
#include "LockFile.h"
#include "PortChoice.h"
#include "PortPlatform.h"
#include "SerialLink.h"
#include "ZoltaExceptions.h"
#include "support/FailureClass.h"
#include "support/OpenDescriptors.h"
#include "support/OtherProgram.h"
#include "support/PortProbes.h"
#include "support/Pty.h"
#include "support/SleepTimer.h"
#include "support/SysfsTty.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

namespace {

// Counts the port's words of one kind on what became of its bytes, as a QSignalSpy would.
class FateSpy : public QObject {
public:
    FateSpy(ComPort& port, BytesFate fate)
    {
        connect(&port, &ComPort::bytesSettled, this, [this, fate](BytesFate said) {
            if (said == fate)
                ++count_;
        });
    }
    qsizetype size() const { return count_; }
    bool isEmpty() const { return count_ == 0; }
    bool wait(int timeoutMs)
    {
        const qsizetype before = count_;
        return QTest::qWaitFor([&] { return count_ > before; }, timeoutMs);
    }

private:
    qsizetype count_ = 0;
};

// A device whose opening or closing throws whatever the test asks for.
class ThrowingDevice : public SerialDevice {
public:
    std::function<void()> onOpen;
    std::function<void()> onClose;
    bool open = false;

    void setOpen(bool wanted) override
    {
        if (wanted && onOpen)
            onOpen();
        if (!wanted && onClose)
            onClose();
        open = wanted;
    }
    bool isOpen() const override { return open; }
    void setComNumber(quint16) override {}
    void putString(const QByteArray&) override {}
    char getChar() override { throw EBufferIsEmpty(); }
};

using Thrower = std::function<void()>;

template <typename Failure> Thrower raise()
{
    return [] { throw Failure(); };
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

Q_DECLARE_METATYPE(Thrower)

class SerialLinkTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pty_ = std::make_unique<Pty>();
        QVERIFY(pty_->isValid());
        qputenv("ZOLTA_COM1", pty_->slavePath().toLocal8Bit());
    }
    void cleanup()
    {
        pty_.reset();
        qunsetenv("ZOLTA_COM1");
    }
    void opensAt4800EightNoneOneWithoutFlowControl()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QVERIFY(port.isOpen());
        const termios line = pty_->lineSettings();
        QCOMPARE(cfgetospeed(&line), speed_t(B4800));
        QCOMPARE(cfgetispeed(&line), speed_t(B4800));
        QCOMPARE(line.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(!(line.c_cflag & PARENB));
        QVERIFY(!(line.c_cflag & CSTOPB));
        QVERIFY(!(line.c_cflag & CRTSCTS));
        QVERIFY(!(line.c_iflag & (IXON | IXOFF)));
        QVERIFY(!(line.c_oflag & OPOST)); // bytes leave unchanged
    }

    void sendLinePutsTextAndCrLf_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("onTheLine");
        QTest::newRow("Xw") << QByteArray("Xw") << QByteArray::fromHex("58770d0a");
        QTest::newRow("R38=8007") << QByteArray("R38=8007")
                                  << QByteArray::fromHex("5233383d383030370d0a");
        QTest::newRow("empty") << QByteArray() << QByteArray::fromHex("0d0a");
    }
    void sendLinePutsTextAndCrLf()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, onTheLine);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        SendLine(port, text);
        QTRY_COMPARE(pty_->received(), onTheLine);
        QVERIFY(pty_->quietFor(50));
        QCOMPARE(pty_->received(), onTheLine);
    }

    void twoLinesLeaveBackToBackInOrder()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        SendLine(port, "Xw");
        SendLine(port, "R38=8007");
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\nR38=8007\r\n"));
    }

    void sendingOnAClosedPortRaisesAndSendsNothing()
    {
        ComPort neverOpened;
        QCOMPARE(failureOf([&] { SendLine(neverOpened, "Xw"); }).text(),
                 QStringLiteral("ECommNotOpen: ie_NOpen - device not open"));

        ComPort failedOpening;
        QVERIFY(OpenPort(failedOpening, 1));
        qputenv("ZOLTA_COM1", "/nonexistent/zolta-port");
        QVERIFY(!OpenPort(failedOpening, 1));
        QVERIFY_THROWS_EXCEPTION(ECommNotOpen, SendLine(failedOpening, "Xw"));
        QVERIFY(pty_->quietFor(50));
        QVERIFY(pty_->received().isEmpty());
    }

    void aLineThatDoesNotFitQueuesNothing()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QCOMPARE(failureOf([&] { port.putString(QByteArray(ComPort::OutSize + 1, 'x')); }).text(),
                 QStringLiteral("EOutputBufferTooSmall: Output buffer too small for block"));
        QCOMPARE(port.bytesWaitingToSend(), 0);

        // Against a partly filled buffer: the free space counts, not the whole size.
        port.putString(QByteArray(ComPort::OutSize - 3, 'y'));
        QVERIFY_THROWS_EXCEPTION(EOutputBufferTooSmall, SendLine(port, "Xw"));
        QCOMPARE(port.bytesWaitingToSend(), ComPort::OutSize - 3);
        port.putString("");    // nothing queued, nothing raised
        port.putString("abc"); // exactly fills the buffer
        QCOMPARE(port.bytesWaitingToSend(), ComPort::OutSize);
    }

    void aMissingDeviceFailsAndALaterOpeningStartsAfresh()
    {
        ComPort port;
        qputenv("ZOLTA_COM1", "/nonexistent/zolta-port");
        QVERIFY(!OpenPort(port, 1));
        QVERIFY(!port.isOpen());
        qputenv("ZOLTA_COM1", pty_->slavePath().toLocal8Bit());
        QVERIFY(OpenPort(port, 1));
        QVERIFY(port.isOpen());
    }

    void aPortHeldElsewhereIsRefusedAndNotLeftHeld()
    {
        ComPort first;
        QVERIFY(OpenPort(first, 1));
        ComPort second;
        QVERIFY(!OpenPort(second, 1));
        QVERIFY(!second.isOpen());

        // The refused opening touched nothing: the holder still sends, and once it lets go the
        // device is free again.
        SendLine(first, "Xw");
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\n"));
        first.setOpen(false);
        QVERIFY(OpenPort(second, 1));
    }

    // Serial tools' lock files in the forms they write, found at this program's own lock path:
    // the holder alone decides, never the file's age. A running holder's file refuses the port,
    // named with its path, and stays byte for byte; a stale file is taken over, and the file in
    // its place is this program's own until the port closes.
    void lockFilesAreJudgedByTheirHolderAlone_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("holder"); // running, gone, init, this process
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("refused");
        for (const char* form : {"FHS", "minicom", "Qt", "binary", "8-byte binary"}) {
            for (const bool runs : {true, false})
                QTest::addRow("%s, holder %s", form, runs ? "running" : "gone")
                    << form << (runs ? "running" : "gone") << 0 << runs;
        }
        QTest::newRow("FHS, holder running, a minute old") << "FHS"
                                                           << "running" << 60 << true;
        QTest::newRow("FHS, holder gone, a minute old") << "FHS"
                                                        << "gone" << 60 << false;
        QTest::newRow("a 4-byte text file") << "short text"
                                            << "init" << 0 << true;
        QTest::newRow("padding beyond 128 bytes") << "padded"
                                                  << "running" << 0 << true;
        QTest::newRow("written a moment after it was made") << "late"
                                                            << "running" << 0 << true;
        QTest::newRow("made and never written") << "empty"
                                                << "gone" << 0 << false;
        // Something no tool writes: it is never removed, whatever it may be.
        QTest::newRow("naming no process") << "no number"
                                           << "gone" << 0 << true;
        QTest::newRow("naming this process") << "FHS"
                                             << "this process" << 0 << false;
    }
    void lockFilesAreJudgedByTheirHolderAlone()
    {
        QFETCH(QString, form);
        QFETCH(QString, holder);
        QFETCH(int, ageSeconds);
        QFETCH(bool, refused);
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock cannot be written by this user");
        OtherProgram other([](const auto& keep) {
            ::prctl(PR_SET_NAME, "zolta-peer");
            keep(true);
        });
        pid_t pid = other.pid();
        if (holder == QStringLiteral("gone"))
            other.letGo();
        else if (holder == QStringLiteral("init"))
            pid = 1;
        else if (holder == QStringLiteral("this process"))
            pid = ::getpid();
        const QByteArray number = QByteArray::number(qint64(pid));
        QByteArray content;
        if (form == QStringLiteral("FHS") || form == QStringLiteral("late"))
            content = number.rightJustified(10, ' ') + '\n';
        else if (form == QStringLiteral("minicom"))
            content = number.rightJustified(10, ' ') + " minicom root\n";
        else if (form == QStringLiteral("Qt"))
            content = number + "\nzolta-peer\n" + QSysInfo::machineHostName().toUtf8() + "\n";
        else if (form == QStringLiteral("binary"))
            content = QByteArray(reinterpret_cast<const char*>(&pid), sizeof pid);
        else if (form == QStringLiteral("8-byte binary")) {
            const qint64 wide = pid; // microcom's
            content = QByteArray(reinterpret_cast<const char*>(&wide), sizeof wide);
        } else if (form == QStringLiteral("short text"))
            content = number.rightJustified(3, ' ') + '\n';
        else if (form == QStringLiteral("padded"))
            content = QByteArray(200, ' ') + number + '\n';
        else if (form == QStringLiteral("no number"))
            content = "\n";

        const QString path = ownLockPath();
        QFile lock(path);
        const auto removeLock = qScopeGuard([&] { lock.remove(); });
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // A tool that makes its file first and writes its pid a moment later.
        std::thread writer;
        if (form == QStringLiteral("late"))
            writer = std::thread([&] {
                QThread::msleep(200);
                lock.write(content);
                lock.flush();
            });
        else
            QVERIFY(lock.write(content) == content.size() && lock.flush());
        const auto joinWriter = qScopeGuard([&] {
            if (writer.joinable())
                writer.join();
        });
        QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                 QFileDevice::FileModificationTime));
        const termios before = pty_->lineSettings();

        ComPort port;
        port.setComNumber(1);
        if (refused) {
            const PortPlatform::Holder named = PortPlatform::holderOf(pid);
            QCOMPARE(
                failureOf([&] { port.setOpen(true); }).text(),
                form == QStringLiteral("no number")
                    ? QStringLiteral("EInOutError: its lock file %1 names no process").arg(path)
                    : QStringLiteral("EAlreadyOpen: locked by another program (%1) through "
                                     "the lock file %2")
                          .arg(QString::fromStdString(named.shown()), path));
            QVERIFY(!port.isOpen());
            QCOMPARE(Pty::lineSettingsDifference(before, pty_->lineSettings()), QString());
            if (writer.joinable())
                writer.join();
            lock.close();
            QVERIFY(lock.open(QIODevice::ReadOnly));
            QCOMPARE(lock.readAll(), content);
        } else {
            port.setOpen(true);
            QVERIFY(port.isOpen());
            lock.close();
            QVERIFY(lock.open(QIODevice::ReadOnly));
            QCOMPARE(lock.readAll(), ownLockContent(::getpid()));
            QCOMPARE(QFileInfo(path).permissions() &
                         (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                          QFileDevice::ReadOther | QFileDevice::WriteOther),
                     QFileDevice::ReadGroup | QFileDevice::ReadOther);
            port.setOpen(false);
            QVERIFY(!QFileInfo::exists(path)); // this program's own goes with the close
        }
        QVERIFY(pty_->received().isEmpty());
    }

    // Other tools name a device's lock file in other ways: minicom and the FHS by the path
    // under /dev ("LCK..pts_3"), cu, microcom and apcupsd by the last part of the name they
    // were given ("LCK..3"; "LCK..usb-..." for a by-id link), which may be a name of the user's
    // own. A running holder's file under any of them refuses the port and stays; while the port
    // is open, this program's own file is under each of them, and goes with the close.
    void aLockFileUnderAnyNameOfTheDeviceRefuses_data()
    {
        QTest::addColumn<QString>("form");
        QTest::newRow("the path under /dev") << "fhs";
        QTest::newRow("the node's last part") << "last part";
        QTest::newRow("the last part of the name the user gave") << "user's name";
    }
    void aLockFileUnderAnyNameOfTheDeviceRefuses()
    {
        QFETCH(QString, form);
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock cannot be written by this user");
        const QString device = pty_->slavePath();
        QTemporaryDir names(QDir::currentPath() + QStringLiteral("/names-XXXXXX"));
        const QString usersName = names.filePath(QStringLiteral("usb-Vantrel_Zolta-port0"));
        QVERIFY(QFile::link(device, usersName));
        qputenv("ZOLTA_COM1", usersName.toLocal8Bit());
        const QString name = form == QStringLiteral("fhs")
                                 ? QStringLiteral("LCK..") + device.mid(5).replace(u'/', u'_')
                             : form == QStringLiteral("last part")
                                 ? QStringLiteral("LCK..") + QFileInfo(device).fileName()
                                 : QStringLiteral("LCK..usb-Vantrel_Zolta-port0");
        const QString path = QStringLiteral("/var/lock/") + name;
        OtherProgram other([](const auto& keep) {
            ::prctl(PR_SET_NAME, "zolta-peer");
            keep(true);
        });
        const QByteArray content =
            QByteArray::number(qint64(other.pid())).rightJustified(10, ' ') + '\n';
        QFile lock(path);
        const auto removeLock = qScopeGuard([&] { lock.remove(); });
        QVERIFY(lock.open(QIODevice::WriteOnly) && lock.write(content) == content.size());
        lock.close();

        ComPort port;
        port.setComNumber(1);
        QCOMPARE(QString::fromStdString(port.checkBeforeOpening(1)).contains(path), true);
        QCOMPARE(
            failureOf([&] { port.setOpen(true); }).text(),
            QStringLiteral("EAlreadyOpen: locked by another program (%1) through the lock "
                           "file %2")
                .arg(QString::fromStdString(PortPlatform::holderOf(other.pid()).shown()), path));
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QCOMPARE(lock.readAll(), content);
        lock.close();
        QVERIFY(pty_->received().isEmpty());

        // Free again: the port's own file is under every name in /dev, one file readable by every
        // tool whatever the user's umask, for as long as it is open.
        lock.remove();
        const mode_t umask = ::umask(077);
        port.setOpen(true);
        ::umask(umask);
        QVERIFY(port.isOpen());
        // The name the user gave may be another device's last part too: only judged.
        QStringList expected{QStringLiteral("LCK..") + device.mid(5).replace(u'/', u'_'),
                             QStringLiteral("LCK..") + QFileInfo(device).fileName()};
        QVERIFY(!QFileInfo::exists(QStringLiteral("/var/lock/LCK..usb-Vantrel_Zolta-port0")));
        const QFileInfo first(QStringLiteral("/var/lock/") + expected.first());
        for (const QString& own : expected) {
            QFile file(QStringLiteral("/var/lock/") + own);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(own));
            QCOMPARE(file.readAll(), ownLockContent(::getpid()));
            struct stat one {
            }, other{};
            QCOMPARE(::stat(QFile::encodeName(file.fileName()).constData(), &one), 0);
            QCOMPARE(::stat(QFile::encodeName(first.filePath()).constData(), &other), 0);
            QCOMPARE(one.st_ino, other.st_ino);
            QCOMPARE(one.st_mode & 07777, mode_t(0644));
        }
        // A file put in the place of one of them meanwhile is not this program's to remove.
        const QString replaced = QStringLiteral("/var/lock/") + expected.last();
        QFile replacement(replaced + QStringLiteral(".new"));
        QVERIFY(replacement.open(QIODevice::WriteOnly) && replacement.write(content));
        replacement.close();
        QVERIFY(::rename(QFile::encodeName(replacement.fileName()).constData(),
                         QFile::encodeName(replaced).constData()) == 0);
        const auto removeReplacement = qScopeGuard([&] { QFile::remove(replaced); });
        port.setOpen(false);
        for (const QString& own : expected.mid(0, expected.size() - 1))
            QVERIFY2(!QFileInfo::exists(QStringLiteral("/var/lock/") + own), qPrintable(own));
        QFile kept(replaced);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
    }

    // A flock that another user's program holds, such as a UPS daemon run as its own user: an
    // ordinary user cannot read its descriptors, but the kernel's list of locks names it. A name
    // the program chose itself cannot pass for the words around it (and so forge the help).
    void aFlockOfAnotherUsersProgramIsNamedToEveryUser_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a daemon") << QByteArray("zolta-daemon") << "zolta-daemon";
        QTest::newRow("a name that mimics a service")
            << QByteArray(", of a.service)") << "? of a.service?";
    }
    void aFlockOfAnotherUsersProgramIsNamedToEveryUser()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        if (::geteuid() != 0)
            QSKIP("needs root to hold the device as one user and connect as another");
        QVERIFY(::chmod(pty_->slavePath().toLocal8Bit().constData(), 0666) == 0);
        OtherProgram other([&](const auto& keep) {
            ::prctl(PR_SET_NAME, name.constData());
            const int handle =
                ::open(pty_->slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            keep(handle >= 0 && ::flock(handle, LOCK_EX | LOCK_NB) == 0);
        });
        QVERIFY(other.holds());
        QCOMPARE(refusalAsNobody(),
                 QStringLiteral("EAlreadyOpen: held by another program (%1, pid %2)")
                     .arg(shown)
                     .arg(other.pid()));
    }

    void aHolderRunByAServiceIsNamedWithIt_data()
    {
        QTest::addColumn<QByteArray>("cgroups");
        QTest::addColumn<QString>("service");
        QTest::newRow("a service")
            << QByteArray("0::/system.slice/apcupsd.service\n") << "apcupsd.service";
        QTest::newRow("a template's instance in its slice")
            << QByteArray("0::/system.slice/system-nut\\x2ddriver.slice/nut-driver@ups.service\n")
            << "nut-driver@ups.service";
        QTest::newRow("cgroup v1") << QByteArray("12:cpu:/\n1:name=systemd:/system.slice/"
                                                 "apcupsd.service\n")
                                   << "apcupsd.service";
        QTest::newRow("a terminal of a session")
            << QByteArray("0::/user.slice/user-1000.slice/session-3.scope\n") << QString();
        QTest::newRow("a desktop's app")
            << QByteArray("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                          "app-org.gnome.Terminal.slice/vte-spawn-1.scope\n")
            << QString();
        QTest::newRow("no systemd") << QByteArray("0::/\n") << QString();
    }
    void aHolderRunByAServiceIsNamedWithIt()
    {
        QFETCH(QByteArray, cgroups);
        QFETCH(QString, service);
        QCOMPARE(QString::fromStdString(PortPlatform::serviceOf(cgroups.toStdString())), service);
    }

    // While the port is open the device is exclusive: any other program that is not root's is
    // refused by the kernel itself, whatever it looks at first.
    void anOrdinaryUsersProgramCannotOpenTheHeldDevice()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to open the device as another user");
        const QByteArray device = pty_->slavePath().toLocal8Bit();
        QVERIFY(::chmod(device.constData(), 0666) == 0);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int handle = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ::_exit(handle < 0 && errno == EBUSY ? 0 : 1);
        }
        int status = -1;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void aLockFileWhoseHolderMayNotBeSignalledStillHolds()
    {
        // An ordinary user's check of a root program's lock file: kill() answers EPERM, and
        // the holder runs all the same.
        if (::geteuid() != 0)
            QSKIP("needs root to run the check as another user");
        const QString path = ownLockPath();
        QFile lock(path);
        const auto removeLock = qScopeGuard([&] { lock.remove(); });
        QVERIFY(lock.open(QIODevice::WriteOnly));
        const QByteArray content = ownLockContent(::getpid());
        lock.write(content);
        lock.close();
        const QString refusal = refusalAsNobody();
        QVERIFY2(refusal.startsWith(QStringLiteral("EAlreadyOpen: locked by another program")) &&
                     refusal.endsWith(path),
                 qPrintable(refusal));
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QCOMPARE(lock.readAll(), content);
    }

    void anOpeningStoppedWhileALockFileIsWaitedOnLeavesNothingOfItsOwn()
    {
        // A file another tool has made and not yet written: while it is read again, a close
        // stops the opening. Nothing of this program's is left in the lock folder, and the
        // other tool's file stays.
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock cannot be written by this user");
        QFile lock(ownLockPath());
        const auto removeLock = qScopeGuard([&] { lock.remove(); });
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        // This program's names for the test's own device only: other programs may lock other
        // devices meanwhile.
        QStringList ownNames;
        for (const QByteArray& name : PortPlatform::lockFileNames(pty_->slavePath()))
            ownNames << QString::fromLatin1(name) << u'.' + QString::fromLatin1(name) + u'*';
        const auto ownFiles = [&] {
            return QDir(QStringLiteral("/var/lock"))
                .entryList(ownNames, QDir::Files | QDir::Hidden | QDir::System);
        };
        const QStringList before = ownFiles();
        const QString beingRead = QFileInfo(lock).canonicalFilePath();
        const auto readsTheFile = [&] {
            const QDir descriptors(QStringLiteral("/proc/self/fd"));
            for (const QFileInfo& descriptor :
                 descriptors.entryInfoList(QDir::AllEntries | QDir::System)) {
                if (descriptor.symLinkTarget() == beingRead)
                    return true;
            }
            return false;
        };
        ComPort port;
        port.setComNumber(1);
        // The close comes while the other tool's file is being read again.
        std::thread closer([&] {
            QElapsedTimer waited;
            waited.start();
            while (!readsTheFile() && waited.elapsed() < 5000)
                QThread::msleep(1);
            QThread::msleep(100); // well into the second's reading again
            QMetaObject::invokeMethod(
                &port, [&] { port.setOpen(false); }, Qt::QueuedConnection);
        });
        const auto joinCloser = qScopeGuard([&] { closer.join(); });
        QVERIFY_THROWS_EXCEPTION(EAbort, port.setOpen(true));
        QVERIFY(!port.isOpen());
        QCOMPARE(ownFiles(), before);
        QVERIFY(lock.exists());
        QCOMPARE(lock.size(), 0);
    }

    void twoProgramsTakingOverOneStaleFileEndWithOneHolder()
    {
        if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
            QSKIP("/var/lock cannot be written by this user");
        const QString device = pty_->slavePath();
        const QString path = ownLockPath();
        const auto removeLock = qScopeGuard([&] { QFile::remove(path); });
        const pid_t ended = ::fork();
        if (ended == 0)
            ::_exit(0);
        ::waitpid(ended, nullptr, 0);
        for (int round = 0; round < 20; ++round) {
            QFile stale(path);
            QVERIFY(stale.open(QIODevice::WriteOnly));
            stale.write(ownLockContent(ended));
            stale.close();
            // Both start at once; each keeps what it took until the test has looked.
            int start[2];
            int keep[2]; // closed once the test has looked
            QCOMPARE(::pipe(start), 0);
            QCOMPARE(::pipe(keep), 0);
            int results[2][2];
            pid_t takers[2];
            for (int i = 0; i < 2; ++i) {
                QCOMPARE(::pipe(results[i]), 0);
                takers[i] = ::fork();
                if (takers[i] == 0) {
                    ::close(start[1]);
                    ::close(keep[1]);
                    char go;
                    (void)!::read(start[0], &go, 1);
                    char took = 'n';
                    PortPlatform::LockFile held;
                    try {
                        const std::atomic<bool> goOn{false};
                        held = PortPlatform::LockFile::take(device, goOn);
                        took = 'y';
                    } catch (...) {
                    }
                    (void)!::write(results[i][1], &took, 1);
                    (void)!::read(keep[0], &go, 1);
                    ::_exit(0);
                }
                ::close(results[i][1]);
            }
            ::close(start[0]);
            ::close(keep[0]);
            QCOMPARE(::write(start[1], "gg", 2), ssize_t(2));
            ::close(start[1]);
            char took[2] = {};
            bool answered = true;
            for (int i = 0; i < 2; ++i) {
                answered &= ::read(results[i][0], &took[i], 1) == 1;
                ::close(results[i][0]);
            }
            QFile now(path);
            const QByteArray content = now.open(QIODevice::ReadOnly) ? now.readAll() : QByteArray();
            ::close(keep[1]);
            for (const pid_t taker : takers)
                ::waitpid(taker, nullptr, 0);
            QVERIFY(answered);
            QCOMPARE((took[0] == 'y') + (took[1] == 'y'), 1);
            const pid_t winner = takers[took[0] == 'y' ? 0 : 1];
            QCOMPARE(content, ownLockContent(winner));
        }
    }

    void aSearchForHoldersThatRunsOutOfTimeNeverSaysFree()
    {
        // A machine so busy that looking through its processes takes longer than a user would
        // wait: the search says how much it left, never that the device is free.
        struct stat device {};
        QCOMPARE(::stat(QFile::encodeName(pty_->slavePath()).constData(), &device), 0);
        bool slowed = false;
        const HolderSearchProbe probe([&](long) {
            if (!std::exchange(slowed, true))
                QTest::qSleep(150);
        });
        const PortPlatform::HolderSearchResult found =
            PortPlatform::otherHolder(device.st_rdev, std::chrono::milliseconds(100));
        QCOMPARE(int(found.outcome), int(PortPlatform::HolderSearchResult::Outcome::Unknown));
        const QRegularExpression left(QStringLiteral(
            "^([0-9]+) of the ([0-9]+) programs running were not looked at in the 0 s the search "
            "may take$"));
        const QRegularExpressionMatch said = left.match(QString::fromStdString(found.unknown));
        QVERIFY2(said.hasMatch(), found.unknown.c_str());
        QVERIFY(said.captured(1).toInt() >= 1 &&
                said.captured(1).toInt() <= said.captured(2).toInt());
    }

    void aLookThatDoesNotComeBackEndsTheOpeningInTime()
    {
        // A look into /proc that blocks (a stalled file system): the opening ends at its bound,
        // naming the program it could not look into, holding nothing; the event loop ran
        // meanwhile.
        const auto threads = [] {
            return QDir(QStringLiteral("/proc/self/task"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .size();
        };
        const qsizetype before = threads();
        std::mutex mutex;
        std::condition_variable released;
        bool letGo = false;
        std::atomic<long> blockedAt{0};
        const HolderSearchProbe probe([&](long pid) {
            long none = 0;
            if (!blockedAt.compare_exchange_strong(none, pid))
                return;
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return letGo; });
        });
        // However the test ends, the search let go runs to its end before what it uses goes.
        const auto release = qScopeGuard([&] {
            {
                const std::lock_guard lock(mutex);
                letGo = true;
            }
            released.notify_all();
            if (!QTest::qWaitFor([&] { return threads() == before; }, 30000))
                qWarning("the search let go has not ended");
        });
        bool eventLoopRan = false;
        QTimer::singleShot(0, this, [] {}); // timers wait for the opening to end
        QMetaObject::invokeMethod(
            this, [&] { eventLoopRan = true; }, Qt::QueuedConnection);
        ComPort port;
        port.setComNumber(1);
        const QString refusal = failureOf([&] { port.setOpen(true); }).text();
        const long pid = blockedAt;
        QVERIFY(pid > 0);
        QCOMPARE(refusal,
                 QStringLiteral("EAlreadyOpen: it may be held by another program: the search for "
                                "programs using it did not finish in 12 s: %1 did not answer")
                     .arg(QString::fromStdString(PortPlatform::holderOf(pid).shown())));
        QVERIFY(eventLoopRan);
        QVERIFY(!port.isOpen());
        QVERIFY(!QFileInfo::exists(ownLockPath()));
        const int tool =
            ::open(QFile::encodeName(pty_->slavePath()).constData(), O_RDWR | O_NOCTTY);
        QCOMPARE(::flock(tool, LOCK_EX | LOCK_NB), 0); // the device was let go
        ::close(tool);
    }

    void aDeviceThatHangsUpAsItsLinesLeaveIsNeverSaidToHaveSentThem()
    {
        // The look at what the device still holds comes before the watch for a hang-up has
        // seen it: a device that can no longer tell has not sent its lines, and they are lost
        // with it, though the port's own queue was empty.
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        auto* serial = port.findChild<SerialPort*>(QStringLiteral("serial"));
        QVERIFY(serial);
        FateSpy sent(port, BytesFate::Sent);
        FateSpy outputLost(port, BytesFate::Lost);
        QSignalSpy lost(&port, &ComPort::deviceLost);
        serial->blockSignals(true); // the device saying it wrote them would end the look at once
        SendLine(port, "Xw");
        QVERIFY(serial->flush());
        serial->blockSignals(false);
        QCOMPARE(port.bytesWaitingToSend(), 0);
        // Every watch on the descriptor held back, the device's reading and writing included:
        // only the port's look at its sending runs.
        for (QSocketNotifier* watch : port.findChildren<QSocketNotifier*>())
            watch->setEnabled(false);
        pty_->hangUp();
        QVERIFY(QTest::qWaitFor([&] { return !sent.isEmpty() || !lost.isEmpty(); }, 5000));
        QCOMPARE(sent.size(), 0);
        QCOMPARE(lost.size(), 1);
        QCOMPARE(outputLost.size(), 1);
        QVERIFY(!port.isOpen());
    }

    void theDeviceOpenedIsTheDeviceChecked()
    {
        // The link that names the port is re-pointed at another device while the port is being
        // opened (an adapter re-enumerating): what is opened is still what was checked.
        Pty other;
        QVERIFY(other.isValid());
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString link = folder.filePath(QStringLiteral("usb-Vantrel_RT574-if00-port0"));
        QVERIFY(QFile::link(pty_->slavePath(), link));
        qputenv("ZOLTA_COM1", link.toLocal8Bit());
        bool repointed = false;
        const LockTakenProbe probe([&] {
            repointed = true;
            QFile::remove(link);
            QFile::link(other.slavePath(), link);
        });
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QVERIFY(repointed);
        SendLine(port, "Xw");
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\n"));
        QVERIFY(other.quietFor(50));
        QVERIFY(other.received().isEmpty());
    }

    void namesAsTypedOpenTheDeviceTheyName_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QByteArray>("linkName"); // in a folder of the test's own
        const QByteArray byId("usb-Vantrel_RT574-if00-port0");
        QTest::newRow("a name under /dev, as Qt takes it") << "under /dev" << QByteArray();
        QTest::newRow("a link, as /dev/serial/by-id holds") << "link" << byId;
        QTest::newRow("a link to a link") << "link to link" << byId;
    }
    void namesAsTypedOpenTheDeviceTheyName()
    {
        QFETCH(QString, form);
        QFETCH(QByteArray, linkName);
        const QString device = pty_->slavePath();
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QByteArray link = QFile::encodeName(folder.path()) + '/' + linkName;
        QByteArray name = QFile::encodeName(device.mid(int(qstrlen("/dev/"))));
        if (form != QStringLiteral("under /dev")) {
            name = link;
            QCOMPARE(::symlink(QFile::encodeName(device).constData(), name.constData()), 0);
            if (form == QStringLiteral("link to link")) {
                const QByteArray second = QFile::encodeName(folder.filePath("ttyZolta"));
                QCOMPARE(::symlink(name.constData(), second.constData()), 0);
                name = second;
            }
        }
        qputenv("ZOLTA_COM1", name);
        QCOMPARE(PortPlatform::resolveDevice(PortPlatform::portName(1).device), device);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        SendLine(port, "Xw");
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\n"));
    }

    void aDeviceWhoseOwnNameIsNoUtf8IsRefusedByThatName()
    {
        // A node for the pseudo-terminal under a name that is no UTF-8: the port, which hands
        // names to the system as UTF-8, cannot reach it by that name. It is refused for its name
        // before anything is looked at, and left untouched.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        struct stat device {};
        QCOMPARE(::stat(QFile::encodeName(pty_->slavePath()).constData(), &device), 0);
        const QByteArray node = QFile::encodeName(folder.path()) + "/tty\xff";
        if (::mknod(node.constData(), S_IFCHR | 0600, device.st_rdev) != 0)
            QSKIP("making a device node takes root");
        // QTemporaryDir removes by names as text, which cannot name this node: gone first.
        const auto removeNode = qScopeGuard([&] { ::unlink(node.constData()); });
        qputenv("ZOLTA_COM1", node);
        const termios before = pty_->lineSettings();
        ComPort port;
        port.setComNumber(1);
        QCOMPARE(failureOf([&] { port.setOpen(true); }).text(),
                 QStringLiteral("EBadId: its name is no UTF-8 text"));
        const QString refusal =
            QStringLiteral("cannot open port 1 (%1/tty\\xff): its name is no UTF-8 text.")
                .arg(folder.path());
        QCOMPARE(QString::fromStdString(port.openFailure()), refusal);
        QCOMPARE(QString::fromStdString(port.checkBeforeOpening(1)), refusal);
        QCOMPARE(Pty::lineSettingsDifference(before, pty_->lineSettings()), QString());

        // A link named in text is not resolved to that name, which the port could not open:
        // the system follows the link at the opening.
        const QString link = folder.filePath(QStringLiteral("ups"));
        QCOMPARE(::symlink(node.constData(), QFile::encodeName(link).constData()), 0);
        QCOMPARE(PortPlatform::resolveDevice(link), link);
    }

    void anotherToolsFlockIsHonouredBothWays()
    {
        const int toolHandle =
            ::open(pty_->slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(toolHandle >= 0);
        QCOMPARE(::flock(toolHandle, LOCK_EX | LOCK_NB), 0);
        // Every setting of the tool's line, however brief, is seen at the far end: with the
        // master in packet mode and the line in external processing (EXTPROC), each tcsetattr
        // on it comes to the master as a TIOCPKT_IOCTL packet.
        termios toolsLine = pty_->lineSettings();
        toolsLine.c_lflag |= EXTPROC;
        QCOMPARE(::tcsetattr(toolHandle, TCSANOW, &toolsLine), 0);
        const int packetMode = 1;
        QCOMPARE(::ioctl(pty_->master(), TIOCPKT, &packetMode), 0);
        const auto lineSet = [&] {
            char packet[256];
            bool set = false;
            for (ssize_t length; (length = ::read(pty_->master(), packet, sizeof packet)) > 0;)
                set |= length == 1 && (packet[0] & TIOCPKT_IOCTL);
            return set;
        };
        lineSet(); // the tool's own setting
        const termios before = pty_->lineSettings();

        ComPort port;
        QVERIFY(!OpenPort(port, 1));
        // The busy line was not reconfigured, not even for a moment.
        QVERIFY(!lineSet());
        const QString changed = Pty::lineSettingsDifference(before, pty_->lineSettings());
        QVERIFY2(changed.isEmpty(), qPrintable(changed));

        ::flock(toolHandle, LOCK_UN);
        QVERIFY(OpenPort(port, 1));
        QCOMPARE(::flock(toolHandle, LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);
        ::close(toolHandle);
    }

    void aPortTheUserMayNotOpenIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to hand the device to another user");
        QVERIFY(::chmod(pty_->slavePath().toLocal8Bit().constData(), 0600) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // As an ordinary user (nobody), the device is not ours to open.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            ComPort port;
            bool refused = false;
            try {
                refused = !OpenPort(port, 1);
            } catch (...) {
                ::_exit(2); // an exception here would reach the exception display
            }
            ::_exit(refused && !port.isOpen() ? 0 : 1);
        }
        int status = -1;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void receivedBytesAreAnnouncedAndReadInOrder()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QSignalSpy announced(&port, &ComPort::triggerAvail);
        QVERIFY(pty_->send("#230.0\r"));
        QTRY_VERIFY(!announced.isEmpty());
        QByteArray read;
        for (const QList<QVariant>& announcement : announced) {
            const quint16 count = announcement.at(0).value<quint16>();
            QVERIFY(count >= 1);
            for (quint16 i = 0; i < count; ++i)
                read.append(port.getChar());
        }
        QTRY_COMPARE(read.size() + 0, 7); // nothing more is waiting than was announced
        QCOMPARE(read, QByteArray("#230.0\r"));
        QCOMPARE(failureOf([&] { port.getChar(); }).text(),
                 QStringLiteral("EBufferIsEmpty: Buffer is empty"));
    }

    void aDrainedSaveStaysOnTheLineWhenThePortCloses()
    {
        ComPort port;
        QVERIFY(!port.drain(1000)); // nothing open, nothing sent
        QVERIFY(OpenPort(port, 1));
        SendLine(port, "Xw");
        SendLine(port, "R38=8007");
        QVERIFY(port.drain(1000));
        QCOMPARE(port.bytesWaitingToSend(), 0);
        // Not yet read at the far end: closing must not take it back from there.
        port.setOpen(false);
        QVERIFY(!port.isOpen());
        QCOMPARE(pty_->received(), QByteArray("Xw\r\nR38=8007\r\n"));
    }

    void reopeningDropsUnreadInputAndUnsentOutput()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QSignalSpy announced(&port, &ComPort::triggerAvail);
        QVERIFY(pty_->send("stale"));
        QTRY_VERIFY(!announced.isEmpty());
        QVERIFY(pty_->stopOutput()); // held back by the far end, so it cannot leave meanwhile
        port.putString("unsent");

        QVERIFY(OpenPort(port, 1));
        QVERIFY_THROWS_EXCEPTION(EBufferIsEmpty, port.getChar());
        QVERIFY(pty_->resumeOutput());
        QVERIFY(pty_->quietFor(50));
        QVERIFY(pty_->received().isEmpty());

        announced.clear();
        QVERIFY(pty_->send("fresh"));
        QTRY_VERIFY(!announced.isEmpty());
        QCOMPARE(port.getChar(), 'f');
    }

    // A close gives lines still on their way a short while to leave whole: cut short, a line
    // would reach the UPS as half a command. What the line holds back longer is dropped whole,
    // and said to be.
    void aCloseLetsLinesOnTheirWayLeaveWhole_data()
    {
        QTest::addColumn<bool>("heldBack");
        QTest::newRow("the line flows") << false;
        QTest::newRow("the far end holds the line back") << true;
    }
    void aCloseLetsLinesOnTheirWayLeaveWhole()
    {
        QFETCH(bool, heldBack);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        if (heldBack)
            QVERIFY(pty_->stopOutput());
        FateSpy sent(port, BytesFate::Sent);
        FateSpy dropped(port, BytesFate::Dropped);
        SendLine(port, "Xw");
        SendLine(port, "R38=8007"); // queued: the event loop has not run to hand them over
        QCOMPARE(port.bytesNotSent(), 14);

        QElapsedTimer closing;
        SleepTimer slept; // what a busy machine adds to the close is not sleep
        closing.start();
        slept.start();
        port.setOpen(false);
        const qint64 tookMs = closing.elapsed();
        const qint64 sleptMs = slept.elapsedMs();
        QVERIFY(!port.isOpen());
        QCOMPARE(sent.size(), heldBack ? 0 : 1);
        QCOMPARE(dropped.size(), heldBack ? 1 : 0);
        if (heldBack) {
            QVERIFY2(tookMs >= ComPort::ClosingWaitMs && sleptMs < 1000,
                     qPrintable(QStringLiteral("%1 ms, %2 asleep").arg(tookMs).arg(sleptMs)));
            QVERIFY(pty_->resumeOutput());
            QVERIFY(pty_->quietFor(100)); // not a byte of them follows
            QVERIFY(pty_->received().isEmpty());
        } else {
            QVERIFY2(sleptMs < ComPort::ClosingWaitMs,
                     qPrintable(QStringLiteral("%1 ms, %2 asleep").arg(tookMs).arg(sleptMs)));
            QCOMPARE(pty_->received(), QByteArray("Xw\r\nR38=8007\r\n"));
        }
    }

    // A cable pulled while the lines wait to leave: neither a drain nor a close waits out its
    // time for them, and neither calls them held back.
    void aDeviceGoneWhileLinesWaitToLeaveIsSaidToBeGone_data()
    {
        QTest::addColumn<bool>("draining");
        QTest::newRow("drain") << true;
        QTest::newRow("close") << false;
    }
    void aDeviceGoneWhileLinesWaitToLeaveIsSaidToBeGone()
    {
        QFETCH(bool, draining);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QVERIFY(pty_->stopOutput()); // the lines stay with the port
        FateSpy sent(port, BytesFate::Sent);
        QSignalSpy lost(&port, &ComPort::deviceLost);
        FateSpy outputLost(port, BytesFate::Lost);
        FateSpy dropped(port, BytesFate::Dropped);
        SendLine(port, "Xw");
        SendLine(port, "R38=8007");
        pty_->hangUp(); // and the event loop does not run before the wait
        // What a busy machine adds to the wait is not sleep.
        SleepTimer waited;
        waited.start();
        if (draining)
            QVERIFY(!port.drain(3000));
        else
            port.setOpen(false);
        QVERIFY2(waited.elapsedMs() < ComPort::ClosingWaitMs,
                 qPrintable(QString::number(waited.elapsedMs())));
        QVERIFY(!port.isOpen());
        QTest::qWait(50); // nothing more is said once the port has closed
        QCOMPARE(sent.size(), 0);
        // A drain's result says what became of the lines; a close asked for says only that
        // they may not have left.
        QCOMPARE(lost.size(), draining ? 1 : 0);
        QCOMPARE(outputLost.size(), 0);
        QCOMPARE(dropped.size(), draining ? 0 : 1);
    }

    void linesTheLineHoldsBackAreSaidAfterTheirTimeAndAFewSeconds()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        QVERIFY(pty_->stopOutput());
        FateSpy sent(port, BytesFate::Sent);
        FateSpy timedOut(port, BytesFate::HeldBack);
        QElapsedTimer held;
        held.start();
        SendLine(port, "Xw");
        SendLine(port, "R38=8007");
        const int boundMs = ComPort::lineTimeMs(14) + ComPort::SendingMarginMs;
        QCOMPARE(port.sendingBoundMs(), boundMs);
        // Said before a timer of the same event loop, set after the port's deadline for 50 ms
        // past the bound, goes off: the port looks every few milliseconds, and on a busy
        // machine its overdue look still comes first. A bound counted twice or from a later
        // moment does not.
        bool saidBeforeTheReference = false;
        QTimer reference;
        reference.setSingleShot(true);
        reference.setTimerType(Qt::PreciseTimer);
        connect(&port, &ComPort::bytesSettled, &reference,
                [&] { saidBeforeTheReference = reference.isActive(); });
        reference.start(boundMs + 50);
        QVERIFY(timedOut.wait(2 * boundMs));
        QVERIFY2(held.elapsed() >= boundMs, qPrintable(QString::number(held.elapsed())));
        QVERIFY2(saidBeforeTheReference, qPrintable(QString::number(held.elapsed())));
        QCOMPARE(sent.size(), 0);
        QVERIFY(port.isOpen());
        // Given up once said to be: the far end that lets the line go gets none of them.
        QCOMPARE(port.bytesNotSent(), 0);
        QCOMPARE(port.givenUp().queued, 14);
        QCOMPARE(port.givenUp().notSent, 14);
        QVERIFY(pty_->resumeOutput());
        port.setOpen(false);
        QVERIFY(pty_->readToTheEnd(10000));
        QVERIFY(pty_->received().isEmpty());
        QCOMPARE(timedOut.size(), 1);
    }

    void aHangUpClosesThePortOnceAndLeavesTheProcessIdle()
    {
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        pty_->hangUp();
        QTRY_VERIFY(!port.isOpen());

        const double before = cpuSeconds();
        QTest::qWait(300); // sampling idle time: there is no condition to wait on here
        QVERIFY2(cpuSeconds() - before < 0.05, "the port keeps the process busy after a hang-up");
        QVERIFY_THROWS_EXCEPTION(ECommNotOpen, SendLine(port, "Xw"));
    }

    void openPortTurnsTheExpectedFailuresIntoFalse_data()
    {
        QTest::addColumn<Thrower>("failure");
        QTest::addColumn<bool>("returnsFalse");
        QTest::newRow("EAlreadyOpen") << raise<EAlreadyOpen>() << true;
        QTest::newRow("EBadArgument") << raise<EBadArgument>() << true;
        QTest::newRow("EBaudRate") << raise<EBaudRate>() << true;
        QTest::newRow("EByteSize") << raise<EByteSize>() << true;
        QTest::newRow("EDefault") << raise<EDefault>() << true;
        QTest::newRow("EInOutError") << Thrower([] { throw EInOutError("x", 22); }) << true;
        QTest::newRow("EHardware") << raise<EHardware>() << true;
        QTest::newRow("EMemory") << raise<EMemory>() << true;
        QTest::newRow("ENoHandles") << raise<ENoHandles>() << true;
        QTest::newRow("ENullApi") << raise<ENullApi>() << true;
        QTest::newRow("EOutOfMemory") << raise<EOutOfMemory>() << true;
        QTest::newRow("EBadId") << raise<EBadId>() << true;
        QTest::newRow("EAPDException") << raise<EAPDException>() << false;
        QTest::newRow("EOpenComm") << raise<EOpenComm>() << false;
        QTest::newRow("ECommNotOpen") << raise<ECommNotOpen>() << false;
        QTest::newRow("EGeneral") << raise<EGeneral>() << false;
        QTest::newRow("ESerialIO") << raise<ESerialIO>() << false;
        QTest::newRow("EOutputBufferTooSmall") << raise<EOutputBufferTooSmall>() << false;
        QTest::newRow("EHeapException") << Thrower([] { throw EHeapException("x"); }) << false;
        QTest::newRow("Exception") << Thrower([] { throw Exception("x"); }) << false;
    }
    void openPortTurnsTheExpectedFailuresIntoFalse()
    {
        QFETCH(Thrower, failure);
        QFETCH(bool, returnsFalse);
        ThrowingDevice device;
        device.onOpen = failure;
        if (returnsFalse) {
            QVERIFY(!OpenPort(device, 1));
        } else {
            QVERIFY_THROWS_EXCEPTION(Exception, OpenPort(device, 1));
        }
        QVERIFY(!device.isOpen());
    }

    void aFailureWhileClosingIsNeverSwallowed()
    {
        ThrowingDevice device;
        device.onClose = raise<EBadId>(); // outside the guard, even an expected class escapes
        QVERIFY_THROWS_EXCEPTION(EBadId, OpenPort(device, 1));
    }

    void deviceErrorsWhileOpenCloseAtMostOnce_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("deviceGone");
        QTest::newRow("NoError") << int(DeviceError::NoError) << false;
        QTest::newRow("DeviceNotFoundError") << int(DeviceError::DeviceNotFoundError) << true;
        QTest::newRow("PermissionError") << int(DeviceError::PermissionError) << true;
        QTest::newRow("OpenError") << int(DeviceError::OpenError) << false;
        QTest::newRow("WriteError") << int(DeviceError::WriteError) << true;
        QTest::newRow("ReadError") << int(DeviceError::ReadError) << true;
        QTest::newRow("ResourceError") << int(DeviceError::ResourceError) << true;
        QTest::newRow("UnsupportedOperationError")
            << int(DeviceError::UnsupportedOperationError) << false;
        QTest::newRow("UnknownError") << int(DeviceError::UnknownError) << true;
        QTest::newRow("TimeoutError") << int(DeviceError::TimeoutError) << false;
        QTest::newRow("NotOpenError") << int(DeviceError::NotOpenError) << false;
    }
    void deviceErrorsWhileOpenCloseAtMostOnce()
    {
        QFETCH(int, error);
        QFETCH(bool, deviceGone);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        auto* serial = port.findChild<SerialPort*>(QStringLiteral("serial"));
        QVERIFY(serial);
        QSignalSpy reported(serial, &SerialPort::deviceFailed);

        // As Qt delivers a device's error: on the port's own signal, while it is open.
        emit serial->deviceFailed(DeviceError(error));

        // The handler must not feed itself: this error, and at most the clearing on close.
        QVERIFY2(reported.size() <= 2, qPrintable(QString::number(reported.size())));
        QCOMPARE(port.isOpen(), !deviceGone);
        if (deviceGone) {
            QCOMPARE(failureOf([&] { SendLine(port, "Xw"); }).text(),
                     QStringLiteral("ECommNotOpen: ie_NOpen - device not open"));
            const int tool = ::open(pty_->slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            QCOMPARE(::flock(tool, LOCK_EX | LOCK_NB), 0); // released at once
            ::close(tool);
        } else {
            SendLine(port, "Xw");
            QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\n"));
        }
    }

    void queuedOutputLostWithTheDeviceIsAnnouncedOnce_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("outputQueued");
        QTest::addColumn<bool>("announced");
        const int gone = int(DeviceError::ResourceError);
        QTest::newRow("device gone, line queued") << gone << true << true;
        QTest::newRow("device gone, nothing queued") << gone << false << false;
        QTest::newRow("a write failed, line queued")
            << int(DeviceError::WriteError) << true << true;
        QTest::newRow("a timeout, line queued") << int(DeviceError::TimeoutError) << true << false;
    }
    void queuedOutputLostWithTheDeviceIsAnnouncedOnce()
    {
        QFETCH(int, error);
        QFETCH(bool, outputQueued);
        QFETCH(bool, announced);
        ComPort port;
        QVERIFY(OpenPort(port, 1));
        auto* serial = port.findChild<SerialPort*>(QStringLiteral("serial"));
        FateSpy lost(port, BytesFate::Lost);
        if (outputQueued)
            SendLine(port, "Xw"); // queued: the device writes it once the event loop runs
        QCOMPARE(port.bytesWaitingToSend() > 0, outputQueued);
        emit serial->deviceFailed(DeviceError(error));
        emit serial->deviceFailed(DeviceError(error)); // reported again
        QCOMPARE(lost.size(), announced ? 1 : 0);
    }

    void pathsThatAreNoSerialPortAreRefusedCleanly_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("a directory") << "directory";
        QTest::newRow("links that loop") << "loop";
        QTest::newRow("a link to nothing") << "dangling";
        QTest::newRow("a regular file") << "file";
        QTest::newRow("a path through a file") << "through file";
        QTest::newRow("a named pipe") << "fifo";
        QTest::newRow("a device that is no terminal") << "/dev/null";
        QTest::newRow("a name that is too long") << "long";
    }
    void pathsThatAreNoSerialPortAreRefusedCleanly()
    {
        QFETCH(QString, what);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QByteArray fileContent = "a file named by mistake\n";
        const QString file = folder.filePath("notes.txt");
        {
            QFile notes(file);
            QVERIFY(notes.open(QIODevice::WriteOnly));
            notes.write(fileContent);
        }
        QString path;
        if (what == "directory") {
            path = folder.path();
        } else if (what == "loop") {
            path = folder.filePath("a");
            QVERIFY(QFile::link(folder.filePath("b"), path));
            QVERIFY(QFile::link(path, folder.filePath("b")));
        } else if (what == "dangling") {
            path = folder.filePath("gone");
            QVERIFY(QFile::link(folder.filePath("nothing"), path));
        } else if (what == "file") {
            path = file;
        } else if (what == "through file") {
            path = file + "/ttyS0";
        } else if (what == "fifo") {
            path = folder.filePath("fifo");
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (what == "long") {
            path = "/dev/" + QString(300, 'x');
        } else {
            path = what;
        }
        qputenv("ZOLTA_COM1", QFile::encodeName(path));

        ComPort port;
        bool opened = true;
        try {
            opened = OpenPort(port, 1);
        } catch (const std::exception& e) {
            QFAIL(e.what()); // the exception display would show it instead of the error box
        }
        QVERIFY(!opened);
        QVERIFY(!port.isOpen());
        QFile notes(file);
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QCOMPARE(notes.readAll(), fileContent);
    }

    void aDeviceAnotherProcessHoldsIsRefusedUntilItLetsGo()
    {
        // A child opens the line plainly, without any lock, as cat or a monitoring daemon would.
        const QByteArray device = pty_->slavePath().toLocal8Bit();
        OtherProgram other([&](const auto& keep) {
            ::prctl(PR_SET_NAME, "ups\tmonitor"); // a name with a byte a message must not carry
            keep(::open(device.constData(), O_RDWR | O_NOCTTY) >= 0);
        });
        const pid_t child = other.pid();
        auto childHolds = [&] {
            for (const QFileInfo& descriptor :
                 QDir(QStringLiteral("/proc/%1/fd").arg(child)).entryInfoList(QDir::System))
                if (descriptor.symLinkTarget() == pty_->slavePath())
                    return true;
            return false;
        };
        QTRY_VERIFY(childHolds());
        const termios before = pty_->lineSettings();

        ComPort port;
        port.setComNumber(1);
        QCOMPARE(failureOf([&] { port.setOpen(true); }).text(),
                 QStringLiteral("EAlreadyOpen: held by another program (ups?monitor, pid %1)")
                     .arg(child));
        QVERIFY(!port.isOpen());
        const QString changed = Pty::lineSettingsDifference(before, pty_->lineSettings());
        QVERIFY2(changed.isEmpty(), qPrintable(changed));

        const int status = other.letGo();
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY(pty_->quietFor(20));
        QVERIFY(pty_->received().isEmpty());

        QVERIFY(OpenPort(port, 1));
        SendLine(port, "Xw");
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\n"));
    }

    // A program that had the device open before this one turns its line raw while the search
    // that finds it runs, with the echo off: the refusal leaves the line as that program set it.
    void aLineItsHolderSetsDuringTheSearchIsLeftAsItSetIt()
    {
        const QByteArray device = pty_->slavePath().toLocal8Bit();
        OtherProgram other(
            [&](const auto& keep) { keep(::open(device.constData(), O_RDWR | O_NOCTTY) >= 0); });
        QVERIFY(other.holds());
        termios raw = pty_->lineSettings();
        ::cfmakeraw(&raw);
        std::atomic<bool> set{false};
        const HolderSearchProbe probe([&](long) {
            if (!set.exchange(true))
                ::tcsetattr(pty_->master(), TCSANOW, &raw);
        });
        ComPort port;
        QVERIFY(!OpenPort(port, 1));
        QVERIFY(set);
        const QString changed = Pty::lineSettingsDifference(raw, pty_->lineSettings());
        QVERIFY2(changed.isEmpty(), qPrintable(changed));
    }

    void aFailingHolderSearchLeavesTheDeviceFree()
    {
        const int before = openDescriptors();
        std::optional<HolderSearchProbe> probe;
        probe.emplace([](long) { throw std::runtime_error("probe"); });
        ComPort port;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, OpenPort(port, 1));
        probe.reset();
        QVERIFY(!port.isOpen());
        QCOMPARE(openDescriptors(), before); // the device and every folder were let go
        QVERIFY(OpenPort(port, 1));
    }

    void portNumbersNameDevices()
    {
        QCOMPARE(PortPlatform::portName(1).device, pty_->slavePath());
        // Unset, empty or blank, the variable leaves port 1 to what the kernel lists then:
        // an adapter plugged in after start-up counts at the next Connect. Nothing is opened.
        SysfsTty sysfs;
        QVERIFY(sysfs.isValid());
        QVERIFY(sysfs.add("ttyS0", "0\n"));
        const PortChoice::ScopedTtyFolder kernel(sysfs.ttyFolder());
        for (const QByteArray& unmapped : {QByteArray(), QByteArray(""), QByteArray(" \t\n")}) {
            if (unmapped.isNull())
                qunsetenv("ZOLTA_COM1");
            else
                qputenv("ZOLTA_COM1", unmapped);
            QCOMPARE(PortPlatform::portName(1).device, QStringLiteral("/dev/ttyS0"));
        }
        QVERIFY(sysfs.add("ttyUSB0"));
        QCOMPARE(PortPlatform::portName(1).device, QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(PortPlatform::portName(4).device, QStringLiteral("/dev/ttyS3"));
        qputenv("ZOLTA_COM4", "/dev/ttyUSB3");
        QCOMPARE(PortPlatform::portName(4).device, QStringLiteral("/dev/ttyUSB3"));
        qunsetenv("ZOLTA_COM4");
    }

    // Every opening searches for other holders, whatever happened since the last one: a
    // program that opened the device meanwhile and holds it is refused by name.
    void everyOpeningSearchesForOtherHolders_data()
    {
        QTest::addColumn<bool>("reopened");
        QTest::addColumn<QString>("meanwhile");
        for (const bool reopened : {false, true}) {
            const char* start = reopened ? "held since the last opening" : "never opened";
            for (const char* meanwhile :
                 {"nothing", "opened and closed elsewhere", "opened elsewhere and held"})
                QTest::addRow("%s, %s", start, meanwhile) << reopened << QString(meanwhile);
        }
    }
    void everyOpeningSearchesForOtherHolders()
    {
        QFETCH(bool, reopened);
        QFETCH(QString, meanwhile);
        std::atomic<int> searchedWhileOpening{0};
        const HolderSearchProbe probe([&](long) { ++searchedWhileOpening; });

        ComPort port;
        if (reopened) {
            // In use, both ways, as during a check and a save.
            QVERIFY(OpenPort(port, 1));
            QSignalSpy available(&port, &ComPort::triggerAvail);
            QVERIFY(pty_->send("#"));
            QVERIFY(available.wait());
            QCOMPARE(port.getChar(), '#');
            SendLine(port, "Xw");
            QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\n"));
        }
        searchedWhileOpening = 0;

        const QByteArray device = pty_->slavePath().toLocal8Bit();
        const bool keeps = meanwhile == QStringLiteral("opened elsewhere and held");
        std::optional<OtherProgram> other;
        if (meanwhile != QStringLiteral("nothing")) {
            other.emplace([&](const auto& keep) {
                ::prctl(PR_SET_NAME, "zolta-peer");
                const int handle = ::open(device.constData(), O_RDWR | O_NOCTTY);
                if (handle >= 0 && !keeps)
                    ::close(handle);
                keep(handle >= 0);
            });
            if (!other->holds() && reopened)
                QSKIP("only a privileged process may open a device this program holds open");
            QVERIFY(other->holds());
        }

        port.setOpen(false);
        port.setComNumber(1);
        if (keeps) {
            QCOMPARE(failureOf([&] { port.setOpen(true); }).text(),
                     QStringLiteral("EAlreadyOpen: held by another program (zolta-peer, pid %1)")
                         .arg(other->pid()));
            QVERIFY(!port.isOpen());
        } else {
            port.setOpen(true);
            SendLine(port, "R38=8007");
            QTRY_VERIFY(pty_->received().endsWith("R38=8007\r\n"));
        }
        QVERIFY(searchedWhileOpening > 0);
    }

    void aProgramThatOpensTheDeviceWhileThePortIsBeingHeldIsSeen()
    {
        // Another program opens the device after this program's lock file is in place and
        // before the device is opened: the search, which comes after the hold, finds it.
        const QByteArray path = pty_->slavePath().toLocal8Bit();
        std::optional<OtherProgram> other;
        const LockTakenProbe probe([&] {
            other.emplace([&](const auto& keep) {
                ::prctl(PR_SET_NAME, "zolta-peer");
                keep(::open(path.constData(), O_RDWR | O_NOCTTY) >= 0);
            });
        });
        ComPort port;
        port.setComNumber(1);
        const QString refusal = failureOf([&] { port.setOpen(true); }).text();
        QVERIFY(other && other->holds());
        QCOMPARE(refusal,
                 QStringLiteral("EAlreadyOpen: held by another program (zolta-peer, pid %1)")
                     .arg(other->pid()));
        QVERIFY(!port.isOpen());
    }

private:
    // Where this program keeps its lock file for the test's pseudo-terminal, and what it writes.
    // How port 1's opening is refused for the ordinary user nobody, in a child process of
    // that user's.
    static QString refusalAsNobody()
    {
        int said[2];
        if (::pipe(said) != 0)
            return QStringLiteral("no pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(said[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            ComPort port;
            port.setComNumber(1);
            const QByteArray refusal = failureOf([&] { port.setOpen(true); }).text().toUtf8();
            (void)!::write(said[1], refusal.constData(), size_t(refusal.size()));
            ::_exit(0);
        }
        ::close(said[1]);
        QByteArray refusal;
        char chunk[512];
        for (ssize_t length; (length = ::read(said[0], chunk, sizeof chunk)) > 0;)
            refusal.append(chunk, length);
        ::close(said[0]);
        ::waitpid(child, nullptr, 0);
        return QString::fromUtf8(refusal);
    }
    QString ownLockPath() const
    {
        return QStringLiteral("/var/lock/") +
               QString::fromLatin1(PortPlatform::lockFileName(pty_->slavePath()));
    }
    static QByteArray ownLockContent(pid_t pid)
    {
        return QByteArray::number(qint64(pid)).rightJustified(10, ' ') + '\n';
    }

    std::unique_ptr<Pty> pty_;
};

QTEST_GUILESS_MAIN(SerialLinkTest)
#include "test_serial_link.moc"
