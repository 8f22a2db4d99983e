#pragma once

// What both programs settle first thing in main, before anything opens a descriptor.
namespace StandardStreams {

// Descriptors 0, 1 and 2 are made open (on /dev/null where a launcher left one closed), so that
// nothing opened later (the display's connection, a wake-up pipe, the serial device) takes the
// place of a standard stream and is written to as one; where /dev/null cannot be opened the
// process ends at once, with status 1, rather than risk that. A reader of standard output or
// error that has gone away (SIGPIPE) does not end the process: a failed write of a message is
// no reason to stop; nor does a write past the user's file size limit (SIGXFSZ), which fails
// and is said as any failed write is. Windows has neither concern.
void secure();

} // namespace StandardStreams
