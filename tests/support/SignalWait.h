#pragma once

// Waits on a condition that a signal announces: the event loop runs until the condition holds,
// woken at once by each emission, so a wait that is met costs nothing and one that is not has
// room for a busy machine.

#include <QSignalSpy>

// Runs the event loop until done() holds; false when the sender stays silent for quietMs
// before it does.
template <typename Sender, typename Signal, typename Done>
bool waitForSignalled(const Sender* sender, Signal signal, Done done, int quietMs = 30000)
{
    QSignalSpy spy(sender, signal);
    while (!done()) {
        if (!spy.wait(quietMs))
            return done();
    }
    return true;
}
