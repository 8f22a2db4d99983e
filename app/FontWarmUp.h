#pragma once

// Qt's font database, filled on a worker thread while the window is built.

#include <thread>

// Filling Qt's font database (reading fontconfig's configuration and font list) is the largest
// single cost of the first frame. Started first thing in the window's construction, it runs on
// a worker thread while the window is built and mapped; the database locks itself, so the
// first text drawn just waits for whatever is left of it.
class FontWarmUp {
public:
    FontWarmUp();
    ~FontWarmUp();
    FontWarmUp(const FontWarmUp&) = delete;
    FontWarmUp& operator=(const FontWarmUp&) = delete;

private:
    std::thread worker_;
};
