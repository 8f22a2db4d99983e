// zolta-ups-sim: a Zolta UPS in RS-232 mode at the far end of a pseudo-terminal, for trying
// SetZolta2Dry without hardware and for its end-to-end tests.
//
//   zolta-ups-sim [--link PATH] [--status-every MS] [--status-line TEXT]
//
// The first line printed is the device path of the port to point the program at (also placed
// as a symbolic link at PATH when given). The UPS answers nothing. It reports every line it
// receives, says when the dry-contact setting has been stored, and on SIGINT or SIGTERM prints
// a summary, including every byte received in hex, and exits 0.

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
        } else {
            std::fprintf(stderr, "usage: zolta-ups-sim [--link PATH] [--status-every MS] "
                                 "[--status-line TEXT]\n");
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

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0) {
        std::perror("zolta-ups-sim: openpty");
        return 1;
    }
    // The spare slave descriptor keeps the master readable while the program has the port
    // closed, so the loop below never spins on a hang-up.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // A serial line neither echoes nor translates line ends.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    if (!options.linkPath.empty()) {
        unlink(options.linkPath.c_str());
        if (symlink(slaveName, options.linkPath.c_str()) != 0) {
            std::perror("zolta-ups-sim: symlink");
            return 1;
        }
    }
    std::printf("%s\n", slaveName);

    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    SimulatedUps ups;
    long long nextStatus = nowMs() + options.statusEveryMs;
    const std::string statusBytes = options.statusLine + "\r";
    while (!stopRequested) {
        int timeout = -1;
        if (options.statusEveryMs > 0)
            timeout = int(std::max(0LL, nextStatus - nowMs()));
        pollfd watch{master, POLLIN, 0};
        const int ready = poll(&watch, 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (watch.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                ups.takeBytes(buffer, size_t(n));
        }
        if (options.statusEveryMs > 0 && nowMs() >= nextStatus) {
            // Best effort: a UPS does not wait for anyone to listen.
            if (write(master, statusBytes.data(), statusBytes.size()) < 0 && errno != EAGAIN)
                break;
            nextStatus += options.statusEveryMs;
        }
    }

    ups.printSummary();
    if (!options.linkPath.empty())
        unlink(options.linkPath.c_str());
    close(slave);
    close(master);
    return 0;
}
