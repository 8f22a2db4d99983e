#pragma once

// What a serial device reports, in the port's own words on both systems: the kinds of failure
// the port tells apart, in Qt Serial Port's order so that Windows, which drives
// its COM ports through it, hands its errors over unchanged; and which of a device's queues a
// clear empties.

enum class DeviceError {
    NoError,
    DeviceNotFoundError,
    PermissionError,
    OpenError,
    WriteError,
    ReadError,
    ResourceError,
    UnsupportedOperationError,
    UnknownError,
    TimeoutError,
    NotOpenError,
};

enum class DeviceQueues { Input = 1, Output = 2, Both = 3 };
