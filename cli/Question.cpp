// The question on the terminal, in a mode that reads an answer; the terminal's own settings are
// put back however the question ends.

#include "Question.h"

#include "Interrupts.h"

#include <cstdio>
#include <string>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace Question {

namespace {

#ifndef Q_OS_WIN
// While the question waits, the terminal on standard input answers as a question needs,
// whatever an earlier program left in it (one that crashed may leave it raw: Enter sends a
// carriage return, Ctrl-C arrives as data): lines, a carriage return taken as the line's end,
// the interrupt key on, the answer echoed, output ending its lines as a terminal does. Its own
// settings are put back afterwards, however the question ends.
class AnswerMode {
public:
    AnswerMode()
    {
        if (::tcgetattr(STDIN_FILENO, &own_) != 0)
            return;
        termios asking = own_;
        asking.c_lflag |= ICANON | ISIG | ECHO | ECHOE | ECHOK;
        asking.c_iflag |= ICRNL;
        asking.c_iflag &= ~tcflag_t(INLCR | IGNCR);
        asking.c_oflag |= OPOST | ONLCR;
        if (asking.c_cc[VINTR] == _POSIX_VDISABLE)
            asking.c_cc[VINTR] = 0x03; // Ctrl-C
        if (asking.c_cc[VEOF] == _POSIX_VDISABLE)
            asking.c_cc[VEOF] = 0x04; // Ctrl-D
        changed_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &asking) == 0;
    }
    ~AnswerMode()
    {
        if (changed_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &own_);
    }
    AnswerMode(const AnswerMode&) = delete;
    AnswerMode& operator=(const AnswerMode&) = delete;

private:
    termios own_{};
    bool changed_ = false;
};
#endif

// One line of standard input, without its end; false at the end of input or on an interrupt.
bool readLine(std::string& line, const Interrupts& interrupts)
{
#ifdef Q_OS_WIN
    char buffer[256];
    if (!std::fgets(buffer, sizeof buffer, stdin) || interrupts.received())
        return false;
    line = buffer;
#else
    // Byte by byte, so nothing after the line is taken from whoever reads standard input next.
    line.clear();
    pollfd waits[] = {{STDIN_FILENO, POLLIN, 0}, {interrupts.wakeHandle(), POLLIN, 0}};
    while (true) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (interrupts.received())
            return false;
        char byte;
        const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            return !line.empty();
        if (byte == '\n')
            break;
        line += byte;
    }
#endif
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

} // namespace

bool canAsk()
{
#ifdef Q_OS_WIN
    return ::_isatty(::_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) != 0;
#endif
}

Answer ask(const QString& question, const Interrupts& interrupts)
{
#ifndef Q_OS_WIN
    const AnswerMode answerMode;
#endif
    // On standard error, the terminal's own: output sent to a file must not hide the question.
    std::fflush(stdout);
    std::fputs(question.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    std::string line;
    const bool answered = readLine(line, interrupts);
    if (interrupts.received()) {
        std::fputs("\n", stderr);
        return Answer::Interrupted;
    }
    if (!answered)
        std::fputs("\n", stderr); // the end of input left the cursor after the question
    const QString reply = QString::fromLocal8Bit(line).trimmed().toLower();
    return reply == QStringLiteral("y") || reply == QStringLiteral("yes") ? Answer::Yes
                                                                          : Answer::No;
}

} // namespace Question
