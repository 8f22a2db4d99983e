// zolta-ups-sim: a Zolta UPS in RS-232 mode at the far end of a pseudo-terminal, for trying
// SetZolta2Dry without hardware and for its end-to-end tests.
//
//   zolta-ups-sim [--link PATH] [--status-every MS] [--status-line TEXT] [--control FIFO]
//
// The first line printed is the device path of the port to point the program at (also placed
// as a symbolic link at PATH when given). The UPS answers nothing. It reports every line it
// receives, says when the dry-contact setting has been stored, and on SIGINT or SIGTERM prints
// a summary, including every byte received in hex, and exits 0.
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
};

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
        } else {
            std::fprintf(stderr, "usage: zolta-ups-sim [--link PATH] [--status-every MS] "
                                 "[--status-line TEXT] [--control FIFO]\n");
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
    explicit Line(std::string linkPath) : linkPath_(std::move(linkPath)) {}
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
        // A serial line neither echoes nor translates line ends. The slave is then let go:
        // like a real UPS, the simulator holds nothing open on the computer's side.
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        close(slave);
        device_ = name;
        if (!linkPath_.empty()) {
            unlink(linkPath_.c_str());
            if (symlink(name, linkPath_.c_str()) != 0) {
                std::perror("zolta-ups-sim: symlink");
                return false;
            }
        }
        return true;
    }

    void hangUp()
    {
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
    std::string device_;
    int master_ = -1;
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

    Line line(options.linkPath);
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
    long long nextStatus = nowMs() + options.statusEveryMs;
    const std::string statusBytes = options.statusLine + "\r";
    std::string commands;
    std::string pendingOut;
    size_t floodLeft = 0;
    size_t flooded = 0;
    unsigned seed = 20261215u;
    bool noPeer = false;

    while (!stopRequested) {
        if (pendingOut.empty() && floodLeft > 0) {
            const size_t size = std::min<size_t>(floodLeft, 65536);
            pendingOut = floodChunk(seed, size);
            floodLeft -= size;
        }
        int timeout = -1;
        if (options.statusEveryMs > 0)
            timeout = int(std::max(0LL, nextStatus - nowMs()));
        // While the program has the port closed the master reports a hang-up at once, and
        // nothing tells when the port is opened again: look again every 20 ms.
        const bool watchLine = line.master() >= 0 && !noPeer;
        if (!watchLine)
            timeout = timeout < 0 ? 20 : std::min(timeout, 20);
        pollfd watch[2] = {
            {watchLine ? line.master() : -1, short(POLLIN | (pendingOut.empty() ? 0 : POLLOUT)), 0},
            {control, POLLIN, 0}};
        const int ready = poll(watch, control >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        noPeer = watchLine && (watch[0].revents & POLLHUP) && !(watch[0].revents & POLLIN);
        if (line.master() >= 0 && (watch[0].revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(line.master(), buffer, sizeof buffer);
            if (n > 0)
                ups.takeBytes(buffer, size_t(n));
            else if (n < 0 && errno == EIO)
                noPeer = true;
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
        if (options.statusEveryMs > 0 && nowMs() >= nextStatus) {
            // Best effort: a UPS does not wait for anyone to listen.
            if (line.master() >= 0 &&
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
