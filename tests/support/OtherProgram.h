#pragma once

#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Another program, as a child process: it takes the line the way hold does (opens it, locks
// it), says whether it could, and keeps it until let go; let go and reaped however the test
// ends. It starts with none of the test's descriptors.
class OtherProgram {
public:
    // hold calls keep(taken) while it has the line; keep returns once the test lets go.
    using Hold = std::function<void(const std::function<void(bool)>& keep)>;

    explicit OtherProgram(const Hold& hold)
    {
        int ready[2];
        int letGo[2];
        if (::pipe(ready) != 0 || ::pipe(letGo) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            for (int handle = 3; handle < 1024; ++handle) {
                if (handle != ready[1] && handle != letGo[0])
                    ::close(handle);
            }
            bool held = false;
            hold([&](bool taken) {
                held = taken;
                const char answer = taken ? 'y' : 'n';
                (void)!::write(ready[1], &answer, 1);
                char done;
                while (::read(letGo[0], &done, 1) > 0) {
                }
            });
            ::_exit(held ? 0 : 1);
        }
        ::close(ready[1]);
        ::close(letGo[0]);
        letGo_ = letGo[1];
        char answer = 0;
        holds_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~OtherProgram() { letGo(); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool holds() const { return holds_; }
    // Lets go and waits for the child to end; its wait status (-1 when there was no child).
    int letGo()
    {
        if (letGo_ >= 0)
            ::close(letGo_);
        letGo_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int letGo_ = -1;
    bool holds_ = false;
    int status_ = -1;
};
