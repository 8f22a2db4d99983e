#pragma once

// Descriptors and folder handles that close themselves on every way out, an exception's
// included. Closing one that was never opened does nothing.

#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace PortPlatform {

class Descriptor {
public:
    explicit Descriptor(int handle) : handle_(handle) {}
    ~Descriptor()
    {
        if (handle_ >= 0)
            ::close(handle_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : handle_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            if (handle_ >= 0)
                ::close(handle_);
            handle_ = other.release();
        }
        return *this;
    }
    int get() const { return handle_; }
    int release() { return std::exchange(handle_, -1); }

private:
    int handle_;
};

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;

} // namespace PortPlatform
