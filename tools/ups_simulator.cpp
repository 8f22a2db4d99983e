// zolta-ups-sim: a Zolta UPS in RS-232 mode at the far end of a pseudo-terminal, for trying
// SetZolta2Dry without hardware and for its end-to-end tests.
//
//   zolta-ups-sim [--link PATH] [--status-every MS] [--status-line TEXT] [--control FIFO]
//                 [--line default|leftovers|raw]
//
// The first line printed is the device path of the port to point the program at (also placed
// as a symbolic link at PATH when given). The UPS answers nothing. It reports every line it
// receives, says when the dry-contact setting has been stored, and on SIGINT or SIGTERM prints
// a summary, including every byte received in hex, and exits 0.
//
// The computer's side of the line starts as a real serial port does: in the kernel's default
// mode (echo, CR/LF translation, XON/XOFF), or with --line as another program left it, or raw.
// Like a UART, which takes nothing in while it is closed, the UPS's status lines reach the port
// only while a program has it open: from the next whole line after the opening, as from a UPS
// that was talking all along. At each close it says how the line was left.
//
// With --control, commands written one per line to the FIFO act on the line:
//   hangup        pull the cable: the far end closes (the link, if any, is removed)
//   plug          a new cable: a fresh pseudo-terminal, linked at PATH again
//   flood BYTES   push that many random bytes (NULs, 0xFF, lone LFs, long lines) at full speed
//   send TEXT     send TEXT as it is

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

std::string printable(const std::string& line)
{
    std::string out;
    for (unsigned char c : line) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += char(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

long long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

struct Options {
    std::string linkPath;
    int statusEveryMs = 0; // 0: a silent UPS
    std::string statusLine = "#230.0 229.5 050.0 013.6 025 00001001";
    std::string controlPath;
    std::string lineSettings = "default";
};

constexpr const char* Usage =
    "usage: zolta-ups-sim [--link PATH] [--status-every MS] [--status-line TEXT]\n"
    "                     [--control FIFO] [--line default|leftovers|raw]\n"
    "A Zolta UPS in RS-232 mode at the far end of a pseudo-terminal. Prints the device to\n"
    "use, then every line received; Ctrl+C prints a summary with every byte.\n"
    "  --link PATH          also make PATH a symbolic link to the device\n"
    "  --status-every MS    send a status line every MS milliseconds while the port is open\n"
    "                       (silent unless given)\n"
    "  --status-line TEXT   the status line sent\n"
    "  --control FIFO       take commands from FIFO: hangup, plug, flood BYTES, send TEXT\n"
    "  --line SETTINGS      the computer's side starts in the kernel's default mode (default),\n"
    "                       as another program left it (leftovers), or raw\n";

bool parse(int argc, char* argv[], Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--link" && hasValue) {
            options.linkPath = argv[++i];
        } else if (argument == "--status-every" && hasValue) {
            options.statusEveryMs = std::atoi(argv[++i]);
        } else if (argument == "--status-line" && hasValue) {
            options.statusLine = argv[++i];
        } else if (argument == "--control" && hasValue) {
            options.controlPath = argv[++i];
        } else if (argument == "--line" && hasValue) {
            options.lineSettings = argv[++i];
            if (options.lineSettings != "default" && options.lineSettings != "leftovers" &&
                options.lineSettings != "raw") {
                std::fputs(Usage, stderr);
                return false;
            }
        } else if (argument == "--help") {
            std::fputs(Usage, stdout);
            std::exit(0);
        } else {
            std::fputs(Usage, stderr);
            return false;
        }
    }
    return true;
}

class SimulatedUps {
public:
    void takeBytes(const char* bytes, size_t count)
    {
        received_.append(bytes, count);
        for (size_t i = 0; i < count; ++i) {
            const char c = bytes[i];
            if (c == '\n') {
                if (!pending_.empty() && pending_.back() == '\r')
                    pending_.pop_back();
                takeLine(pending_);
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
    }

    void printSummary() const
    {
        std::printf("summary: %zu lines, %zu bytes received; dry-contact %s\n", lines_,
                    received_.size(), dryContactStored_ ? "stored" : "not stored");
        std::printf("bytes:");
        for (unsigned char c : received_)
            std::printf(" %02X", c);
        std::printf("\n");
        if (!pending_.empty())
            std::printf("unterminated: %s\n", printable(pending_).c_str());
    }

private:
    void takeLine(const std::string& line)
    {
        ++lines_;
        std::printf("received: %s\n", printable(line).c_str());
        if (line == "Xw") {
            writeArmed_ = true;
        } else if (line == "R38=8007" && writeArmed_) {
            dryContactStored_ = true;
            writeArmed_ = false;
            std::printf("stored: dry-contact mode; takes effect after the UPS is powered off "
                        "and on\n");
        } else {
            writeArmed_ = false;
            std::printf("unknown: %s\n", printable(line).c_str());
        }
    }

    std::string received_;
    std::string pending_;
    size_t lines_ = 0;
    bool writeArmed_ = false;
    bool dryContactStored_ = false;
};

// The far end of the serial line: a pseudo-terminal that can be pulled and plugged again.
class Line {
public:
    Line(std::string linkPath, std::string settings)
        : linkPath_(std::move(linkPath)), settings_(std::move(settings))
    {
    }
    ~Line() { hangUp(); }

    bool plug()
    {
        hangUp();
        char name[256] = {};
        int slave = -1;
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
            std::perror("zolta-ups-sim: openpty");
            return false;
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        // The computer's side starts in the kernel's default mode unless asked otherwise. The
        // slave is then let go: like a real UPS, the simulator holds nothing open on the
        // computer's side.
        termios line{};
        tcgetattr(slave, &line);
        if (settings_ == "raw") {
            cfmakeraw(&line);
        } else if (settings_ == "leftovers") {
            // A terminal program's: XON/XOFF both ways, hardware flow control, 7E1 at 9600,
            // CR/LF translated both ways, echo on.
            line.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR;
            line.c_oflag |= OPOST | ONLCR | OCRNL;
            line.c_cflag = (line.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB | CRTSCTS;
            line.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG;
            cfsetispeed(&line, B9600);
            cfsetospeed(&line, B9600);
        }
        tcsetattr(slave, TCSANOW, &line);
        close(slave);
        device_ = name;
        if (watch_ >= 0)
            close(watch_);
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ < 0 || inotify_add_watch(watch_, name, IN_OPEN) < 0) {
            std::perror("zolta-ups-sim: inotify");
            return false;
        }
        if (!linkPath_.empty()) {
            unlink(linkPath_.c_str());
            if (symlink(name, linkPath_.c_str()) != 0) {
                std::perror("zolta-ups-sim: symlink");
                return false;
            }
        }
        return true;
    }

    // True when the port was opened since the last call.
    bool opened()
    {
        char events[4096];
        bool any = false;
        while (watch_ >= 0 && read(watch_, events, sizeof events) > 0)
            any = true;
        return any;
    }
    int watch() const { return watch_; }

    // How the computer's side of the line is set now, in words.
    std::string settings() const
    {
        termios line{};
        if (master_ < 0 || tcgetattr(master_, &line) != 0)
            return "unknown";
        std::string words = (line.c_lflag & (ECHO | ICANON)) || (line.c_iflag & (ICRNL | INLCR)) ||
                                    (line.c_oflag & OPOST)
                                ? "cooked"
                                : "raw";
        if (line.c_iflag & (IXON | IXOFF))
            words += ", XON/XOFF";
        if (line.c_cflag & CRTSCTS)
            words += ", RTS/CTS";
        const speed_t speed = cfgetospeed(&line);
        words += speed == B4800 ? ", 4800" : speed == B9600 ? ", 9600" : ", another speed";
        words += (line.c_cflag & CSIZE) == CS8 && !(line.c_cflag & (PARENB | CSTOPB)) ? " 8N1"
                                                                                      : " not 8N1";
        return words;
    }

    void hangUp()
    {
        if (watch_ >= 0)
            close(watch_);
        watch_ = -1;
        if (master_ < 0)
            return;
        if (!linkPath_.empty())
            unlink(linkPath_.c_str());
        close(master_);
        master_ = -1;
    }

    int master() const { return master_; }
    const std::string& device() const { return device_; }

private:
    std::string linkPath_;
    std::string settings_;
    std::string device_;
    int master_ = -1;
    int watch_ = -1; // reports the port's openings
};

// Random bytes with the shapes that break careless receivers.
std::string floodChunk(unsigned& seed, size_t size)
{
    std::string chunk(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        const unsigned r = seed >> 16;
        switch (r % 16) {
        case 0:
            chunk[i] = '\0';
            break;
        case 1:
            chunk[i] = char(0xFF);
            break;
        case 2:
            chunk[i] = '\n';
            break;
        default:
            chunk[i] = (r % 4096 == 7) ? '\n' : char(r >> 3);
        }
    }
    return chunk;
}

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Line line(options.linkPath, options.lineSettings);
    if (!line.plug())
        return 1;
    std::printf("%s\n", line.device().c_str());

    int control = -1;
    if (!options.controlPath.empty()) {
        unlink(options.controlPath.c_str());
        // Opened for reading and writing so that it never reports end-of-file between writers.
        if (mkfifo(options.controlPath.c_str(), 0600) != 0 ||
            (control = open(options.controlPath.c_str(), O_RDWR | O_NONBLOCK)) < 0) {
            std::perror("zolta-ups-sim: control");
            return 1;
        }
    }

    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    SimulatedUps ups;
    long long nextStatus = 0;
    const std::string statusBytes = options.statusLine + "\r";
    std::string commands;
    std::string pendingOut;
    size_t floodLeft = 0;
    size_t flooded = 0;
    unsigned seed = 20261215u;
    bool noPeer = true;    // nobody has the port open: the master reports a hang-up
    bool portOpen = false; // the UPS's lines reach the port

    while (!stopRequested) {
        if (pendingOut.empty() && floodLeft > 0) {
            const size_t size = std::min<size_t>(floodLeft, 65536);
            pendingOut = floodChunk(seed, size);
            floodLeft -= size;
        }
        int timeout = -1;
        if (options.statusEveryMs > 0 && portOpen)
            timeout = int(std::max(0LL, nextStatus - nowMs()));
        // While the port is closed the master reports a hang-up at once; the watch tells when
        // it is opened, and as a fall-back the line is looked at again every 20 ms.
        const bool watchLine = line.master() >= 0 && !noPeer;
        if (!watchLine)
            timeout = timeout < 0 ? 20 : std::min(timeout, 20);
        pollfd watch[3] = {
            {watchLine ? line.master() : -1, short(POLLIN | (pendingOut.empty() ? 0 : POLLOUT)), 0},
            {control, POLLIN, 0},
            {line.watch(), POLLIN, 0}};
        const int ready = poll(watch, 3, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (line.opened() || (watchLine && !(watch[0].revents & POLLHUP)))
            noPeer = false;
        else if (watchLine && (watch[0].revents & POLLHUP) && !(watch[0].revents & POLLIN))
            noPeer = true;
        if (!noPeer && !portOpen) {
            portOpen = true;
            // The port takes in the UPS's next whole line: a UART started in the middle of one
            // drops it, and a pseudo-terminal would otherwise echo it while the opening is
            // still in the kernel, before any program can set the line.
            nextStatus = nowMs() + options.statusEveryMs;
        }
        if (line.master() >= 0 && (watch[0].revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(line.master(), buffer, sizeof buffer);
            if (n > 0)
                ups.takeBytes(buffer, size_t(n));
            else if (n < 0 && errno == EIO)
                noPeer = true;
        }
        if (noPeer && portOpen) {
            portOpen = false;
            std::printf("closed: line left %s\n", line.settings().c_str());
        }
        if (line.master() >= 0 && (watch[0].revents & POLLOUT) && !pendingOut.empty()) {
            const ssize_t n = write(line.master(), pendingOut.data(), pendingOut.size());
            if (n > 0) {
                pendingOut.erase(0, size_t(n));
                flooded += size_t(n);
                if (pendingOut.empty() && floodLeft == 0) {
                    std::printf("flooded: %zu bytes\n", flooded);
                    flooded = 0;
                }
            }
        }
        if (control >= 0 && (watch[1].revents & POLLIN)) {
            char buffer[512];
            const ssize_t n = read(control, buffer, sizeof buffer);
            if (n > 0)
                commands.append(buffer, size_t(n));
            size_t end;
            while ((end = commands.find('\n')) != std::string::npos) {
                const std::string command = commands.substr(0, end);
                commands.erase(0, end + 1);
                if (command == "hangup") {
                    line.hangUp();
                    pendingOut.clear();
                    floodLeft = 0;
                    std::printf("hung up\n");
                } else if (command == "plug") {
                    if (!line.plug())
                        break;
                    std::printf("plugged: %s\n", line.device().c_str());
                } else if (command.rfind("flood ", 0) == 0) {
                    floodLeft = std::strtoull(command.c_str() + 6, nullptr, 10);
                } else if (command.rfind("send ", 0) == 0) {
                    pendingOut += command.substr(5);
                } else {
                    std::printf("control: unknown command %s\n", printable(command).c_str());
                }
            }
        }
        if (options.statusEveryMs > 0 && portOpen && nowMs() >= nextStatus) {
            // Best effort: a UPS does not wait for anyone to listen. A port closed meanwhile
            // takes nothing in (a pseudo-terminal would echo it in the kernel's default mode).
            pollfd peer{line.master(), 0, 0};
            if (line.master() >= 0 && poll(&peer, 1, 0) >= 0 && !(peer.revents & POLLHUP) &&
                write(line.master(), statusBytes.data(), statusBytes.size()) < 0 && errno != EAGAIN)
                break;
            nextStatus += options.statusEveryMs;
        }
    }

    ups.printSummary();
    line.hangUp();
    if (control >= 0) {
        close(control);
        unlink(options.controlPath.c_str());
    }
    return 0;
}
