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
// only while a program has it open: from the moment the opening is seen, as from a UPS that was
// talking all along, until the close is seen. At each close it says how the line was left.
//
// A line that echoes when it is opened echoes until the program has set it, and no program can
// set it before its opening has returned. While such an opening is under way a talking UPS talks
// back to back; what the kernel echoes of it before the program sets the line is counted apart,
// and anything else that comes back meanwhile, or after the device was opened again with the
// line still echoing, counts as received.
//
// With --control, commands written one per line to the FIFO act on the line:
//   hangup        pull the cable: the far end closes (the link, if any, is removed)
//   plug          a new cable: a fresh pseudo-terminal, linked at PATH again
//   flood [BYTES] push that many random bytes (NULs, 0xFF, lone LFs, long lines) at full speed,
//                 or without BYTES until "calm"; says "flooding" once the first have gone out
//   calm          end a flood where it is
//   send TEXT     send TEXT as it is

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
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
    "  --status-every MS    send a status line every MS milliseconds while the port is open,\n"
    "                       the first the moment it is opened (silent unless given)\n"
    "  --status-line TEXT   the status line sent\n"
    "  --control FIFO       take commands from FIFO: hangup, plug, flood [BYTES], calm,\n"
    "                       send TEXT\n"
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

    // The kernel's echo of the UPS's own lines while an opening was under way.
    void takeOpeningEcho(const std::string& bytes) { openingEcho_ += bytes; }

    void printSummary() const
    {
        std::printf("summary: %zu lines, %zu bytes received; dry-contact %s\n", lines_,
                    received_.size(), dryContactStored_ ? "stored" : "not stored");
        printBytes("bytes:", received_);
        printBytes("echoed at openings:", openingEcho_);
        if (!pending_.empty())
            std::printf("unterminated: %s\n", printable(pending_).c_str());
    }

private:
    static void printBytes(const char* title, const std::string& bytes)
    {
        std::printf("%s", title);
        if (bytes.empty())
            std::printf(" none");
        for (unsigned char c : bytes)
            std::printf(" %02X", c);
        std::printf("\n");
    }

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
    std::string openingEcho_;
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

    // How many times the port was opened since the last call.
    int openings()
    {
        // The events of a watched file carry no name: each is one inotify_event.
        char events[4096];
        int count = 0;
        ssize_t n;
        while (watch_ >= 0 && (n = read(watch_, events, sizeof events)) > 0)
            count += int(size_t(n) / sizeof(inotify_event));
        return count;
    }
    int watch() const { return watch_; }

    // How the computer's side of the line is set now.
    termios settings() const
    {
        termios line{};
        if (master_ >= 0)
            tcgetattr(master_, &line);
        return line;
    }
    bool echoes() const { return settings().c_lflag & (ECHO | ECHONL); }

    // How the computer's side of the line is set now, in words.
    std::string settingsInWords() const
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

    // Everything that has reached the UPS's end and not been read yet. A read that finds
    // nothing first waits for what the kernel has on its way there.
    std::string waiting() const
    {
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        while (master_ >= 0 && (n = read(master_, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, size_t(n));
        return bytes;
    }

private:
    std::string linkPath_;
    std::string settings_;
    std::string device_;
    int master_ = -1;
    int watch_ = -1; // reports the port's openings
};

// What the kernel echoes of bytes arriving on a line with the given settings, for the text and
// line ends a UPS sends.
std::string kernelEcho(const std::string& arrived, const termios& line)
{
    std::string echo;
    const bool mapOutput = line.c_oflag & OPOST;
    for (char c : arrived) {
        if (c == '\r' && (line.c_iflag & IGNCR))
            continue;
        if (c == '\r' && (line.c_iflag & ICRNL))
            c = '\n';
        else if (c == '\n' && (line.c_iflag & INLCR))
            c = '\r';
        if (c == '\n') {
            if (line.c_lflag & (ECHO | ECHONL))
                echo += mapOutput && (line.c_oflag & ONLCR) ? "\r\n" : "\n";
        } else if (!(line.c_lflag & ECHO)) {
        } else if ((line.c_lflag & ECHOCTL) && (unsigned char)c < 32 && c != '\t') {
            echo += '^';
            echo += char(c ^ 0x40);
        } else {
            echo += c == '\r' && mapOutput && (line.c_oflag & OCRNL) ? '\n' : c;
        }
    }
    return echo;
}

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
    std::string statusOut; // what is left to send of the status line under way
    std::string commands;
    std::string pendingOut;
    size_t floodLeft = 0;
    size_t flooded = 0;
    bool flooding = false;
    unsigned seed = 20261215u;
    bool noPeer = true;    // nobody has the port open: the master reports a hang-up
    bool portOpen = false; // the UPS's lines reach the port

    // An opening of a line that echoes, until the program has set the line.
    struct Opening {
        bool underWay = false;
        termios found{};   // the line as the program found it
        std::string sent;  // what the UPS sent meanwhile
        std::string heard; // what came back meanwhile
    } opening;
    enum class OpeningEnd { LineSet, Closed, OpenedAgain };
    auto endOpening = [&](OpeningEnd end) {
        // Everything the kernel echoed before the line was set is in after this.
        opening.heard += line.waiting();
        const std::string echo = kernelEcho(opening.sent, opening.found);
        if (end != OpeningEnd::OpenedAgain &&
            echo.compare(0, opening.heard.size(), opening.heard) == 0) {
            ups.takeOpeningEcho(opening.heard);
            if (!opening.heard.empty())
                std::printf("echoed at the opening: %zu bytes\n", opening.heard.size());
        } else {
            if (end == OpeningEnd::OpenedAgain)
                std::printf("opened again while the line still echoes\n");
            ups.takeBytes(opening.heard.data(), opening.heard.size());
        }
        opening = {};
    };

    while (!stopRequested) {
        if (pendingOut.empty() && floodLeft > 0) {
            const size_t size = std::min<size_t>(floodLeft, 65536);
            pendingOut = floodChunk(seed, size);
            if (floodLeft != SIZE_MAX)
                floodLeft -= size;
        }
        const bool talking = options.statusEveryMs > 0 && portOpen;
        // Back to back while an opening is under way, then one line every statusEveryMs.
        const bool talkNow = talking && (opening.underWay || !statusOut.empty());
        int timeout = -1;
        if (talking && !talkNow)
            timeout = int(std::max(0LL, nextStatus - nowMs()));
        // While the port is closed the master reports a hang-up at once; the watch tells when
        // it is opened, and as a fall-back the line is looked at again every 20 ms.
        const bool watchLine = line.master() >= 0 && !noPeer;
        if (!watchLine)
            timeout = timeout < 0 ? 20 : std::min(timeout, 20);
        const bool sending = !pendingOut.empty() || talkNow;
        pollfd watch[3] = {
            {watchLine ? line.master() : -1, short(POLLIN | (sending ? POLLOUT : 0)), 0},
            {control, POLLIN, 0},
            {line.watch(), POLLIN, 0}};
        const int ready = poll(watch, 3, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        // The openings are read before the line is looked at: a line set before an opening is
        // seen set.
        const int openings = line.openings();
        if (openings > 0 || (watchLine && !(watch[0].revents & POLLHUP)))
            noPeer = false;
        else if (watchLine && (watch[0].revents & POLLHUP) && !(watch[0].revents & POLLIN))
            noPeer = true;
        if (!noPeer && !portOpen) {
            portOpen = true;
            nextStatus = nowMs();
            if (options.statusEveryMs > 0 && line.echoes()) {
                opening.underWay = true;
                opening.found = line.settings();
            }
            if (opening.underWay && openings > 1)
                endOpening(OpeningEnd::OpenedAgain);
        } else if (opening.underWay && openings > 0 && line.echoes()) {
            endOpening(OpeningEnd::OpenedAgain);
        }
        if (opening.underWay && !line.echoes())
            endOpening(OpeningEnd::LineSet);
        if (line.master() >= 0 && (watch[0].revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(line.master(), buffer, sizeof buffer);
            if (n > 0 && opening.underWay)
                opening.heard.append(buffer, size_t(n));
            else if (n > 0)
                ups.takeBytes(buffer, size_t(n));
            else if (n < 0 && errno == EIO)
                noPeer = true;
        }
        if (noPeer && portOpen) {
            if (opening.underWay)
                endOpening(OpeningEnd::Closed);
            portOpen = false;
            statusOut.clear();
            std::printf("closed: line left %s\n", line.settingsInWords().c_str());
        }
        if (line.master() >= 0 && (watch[0].revents & POLLOUT) && !pendingOut.empty()) {
            const ssize_t n = write(line.master(), pendingOut.data(), pendingOut.size());
            if (n > 0) {
                pendingOut.erase(0, size_t(n));
                if (flooding && flooded == 0)
                    std::printf("flooding\n");
                if (flooding)
                    flooded += size_t(n);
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
                    if (opening.underWay)
                        endOpening(OpeningEnd::Closed);
                    line.hangUp();
                    noPeer = true;
                    portOpen = false;
                    statusOut.clear();
                    pendingOut.clear();
                    floodLeft = 0;
                    std::printf("hung up\n");
                } else if (command == "plug") {
                    if (!line.plug())
                        break;
                    std::printf("plugged: %s\n", line.device().c_str());
                } else if (command == "flood") {
                    flooding = true;
                    floodLeft = SIZE_MAX;
                } else if (command.rfind("flood ", 0) == 0) {
                    flooding = true;
                    floodLeft = std::strtoull(command.c_str() + 6, nullptr, 10);
                } else if (command == "calm") {
                    floodLeft = 0;
                } else if (command.rfind("send ", 0) == 0) {
                    pendingOut += command.substr(5);
                } else {
                    std::printf("control: unknown command %s\n", printable(command).c_str());
                }
            }
        }
        if (flooding && floodLeft == 0 && pendingOut.empty()) {
            flooding = false;
            std::printf("flooded: %zu bytes\n", flooded);
            flooded = 0;
        }
        if (options.statusEveryMs > 0 && portOpen && statusOut.empty() &&
            (opening.underWay || nowMs() >= nextStatus)) {
            statusOut = statusBytes;
            if (!opening.underWay)
                nextStatus = std::max(nextStatus + options.statusEveryMs, nowMs());
        }
        if (!statusOut.empty()) {
            // Each line goes out whole, as fast as the port takes it in. A port closed meanwhile
            // takes nothing in (a pseudo-terminal would echo it in the kernel's default mode).
            pollfd peer{line.master(), 0, 0};
            if (line.master() >= 0 && poll(&peer, 1, 0) >= 0 && !(peer.revents & POLLHUP)) {
                const ssize_t n = write(line.master(), statusOut.data(), statusOut.size());
                if (n < 0 && errno != EAGAIN && errno != EIO) // EIO: closed just now
                    break;
                if (n > 0 && opening.underWay)
                    opening.sent += statusOut.substr(0, size_t(n));
                if (n > 0)
                    statusOut.erase(0, size_t(n));
            }
        }
    }

    if (opening.underWay) {
        endOpening(OpeningEnd::Closed);
    } else {
        // What reached the UPS after it last looked, such as an echo after the close.
        const std::string late = line.waiting();
        ups.takeBytes(late.data(), late.size());
    }
    ups.printSummary();
    line.hangUp();
    if (control >= 0) {
        close(control);
        unlink(options.controlPath.c_str());
    }
    return 0;
}
