#pragma once

// A pseudo-terminal that a test owns: the program under test opens the slave by its path,
// the test plays the far end on the master. Never a real serial port of the machine.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

class Pty {
public:
    Pty()
    {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
            return;
        slavePath_ = QString::fromLocal8Bit(name);
        // Keep one slave descriptor open so the master does not see a hang-up between openings.
        slave_ = slave;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty()
    {
        hangUp();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool isValid() const { return master_ >= 0; }
    const QString& slavePath() const { return slavePath_; }
    int master() const { return master_; }

    // Everything the far end has received so far, accumulated over calls.
    const QByteArray& received()
    {
        drain();
        return received_;
    }
    void drain()
    {
        char buffer[4096];
        while (master_ >= 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received_.append(buffer, n);
        }
    }
    // True when nothing more arrives within the given time.
    bool quietFor(int milliseconds)
    {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, milliseconds);
        return ready == 0 || !(p.revents & POLLIN);
    }
    bool send(const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.constData() + done, bytes.size() - done);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            if (n < 0)
                return false;
            done += n;
        }
        return true;
    }
    termios lineSettings() const
    {
        termios t{};
        ::tcgetattr(master_, &t);
        return t;
    }

    // What differs between two line settings (speeds, modes, control characters), in words;
    // empty when they are the same.
    static QString lineSettingsDifference(const termios& before, const termios& after)
    {
        QStringList differences;
        if (cfgetispeed(&before) != cfgetispeed(&after) ||
            cfgetospeed(&before) != cfgetospeed(&after))
            differences << QStringLiteral("speed");
        if (before.c_iflag != after.c_iflag)
            differences << QStringLiteral("input modes");
        if (before.c_oflag != after.c_oflag)
            differences << QStringLiteral("output modes");
        if (before.c_cflag != after.c_cflag)
            differences << QStringLiteral("control modes");
        if (before.c_lflag != after.c_lflag)
            differences << QStringLiteral("local modes");
        if (std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) != 0)
            differences << QStringLiteral("control characters");
        return differences.join(QStringLiteral(", "));
    }
    // The port's output stops where it is, as a line that XOFF has stopped (tcflow, as the line
    // discipline stops it): what the port writes waits, and nothing reaches the far end until
    // resumeOutput.
    bool stopOutput() { return slave_ >= 0 && ::tcflow(slave_, TCOOFF) == 0; }
    bool resumeOutput() { return slave_ >= 0 && ::tcflow(slave_, TCOON) == 0; }
    // The far end reading on until nothing more can ever arrive: every slave descriptor closed
    // (the spare one here, the port's by the test) and what they wrote read, the master meets
    // the end (EIO). False when that has not come within timeoutMs.
    bool readToTheEnd(int timeoutMs)
    {
        closeSpareSlave();
        QDeadlineTimer deadline(timeoutMs);
        while (master_ >= 0) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                received_.append(buffer, n);
                continue;
            }
            if (n == 0 || errno == EIO)
                return true;
            if (deadline.hasExpired())
                return false;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        }
        return false;
    }
    void closeSpareSlave()
    {
        if (slave_ >= 0)
            ::close(slave_);
        slave_ = -1;
    }
    // Closes the far end and the spare slave descriptor: to the port this looks like a pulled
    // cable.
    void hangUp()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
        closeSpareSlave();
    }

private:
    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
    QByteArray received_;
};
