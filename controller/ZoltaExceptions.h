#pragma once

// Failure classes of the serial link, as a tree: a caller catches a whole family (EOpenComm,
// ESerialIO, ...) or one exact failure. The message is what the exception display shows.

#include <QString>

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Thrown to leave a handler quietly: the default exception display drops it without a box.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// Base of the serial component's own failures; carries a numeric error code.
class EAPDException : public Exception {
public:
    explicit EAPDException(std::string message = "Apro exception", int errorCode = 0)
        : Exception(std::move(message)), errorCode_(errorCode)
    {
    }
    int errorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

#define ZOLTA_DECLARE_FAILURE(Name, Base, DefaultMessage)                                          \
    class Name : public Base {                                                                     \
    public:                                                                                        \
        explicit Name(std::string message = DefaultMessage, int errorCode = 0)                     \
            : Base(std::move(message), errorCode)                                                  \
        {                                                                                          \
        }                                                                                          \
    }

ZOLTA_DECLARE_FAILURE(EOpenComm, EAPDException, "Cannot open the serial port");
ZOLTA_DECLARE_FAILURE(EBadId, EOpenComm, "ie_BadId - device does not exist");
ZOLTA_DECLARE_FAILURE(EAlreadyOpen, EOpenComm, "ie_Open - device already open or access denied");
ZOLTA_DECLARE_FAILURE(ECommNotOpen, EOpenComm, "ie_NOpen - device not open");
ZOLTA_DECLARE_FAILURE(EBaudRate, EOpenComm, "ie_Baudrate - unsupported baud rate");
ZOLTA_DECLARE_FAILURE(EByteSize, EOpenComm, "ie_ByteSize - invalid byte size");
ZOLTA_DECLARE_FAILURE(EDefault, EOpenComm, "ie_Default - error in default parameters");
ZOLTA_DECLARE_FAILURE(EHardware, EOpenComm, "ie_Hardware - hardware not present");
ZOLTA_DECLARE_FAILURE(EMemory, EOpenComm, "ie_Memory - unable to allocate queues");
ZOLTA_DECLARE_FAILURE(ENoHandles, EOpenComm, "ie_NoHandles - no more handles");

ZOLTA_DECLARE_FAILURE(EGeneral, EAPDException, "General failure");
ZOLTA_DECLARE_FAILURE(EBadArgument, EGeneral, "Bad argument");

ZOLTA_DECLARE_FAILURE(ESerialIO, EAPDException, "Serial I/O failure");
ZOLTA_DECLARE_FAILURE(ENullApi, ESerialIO, "No serial device layer");
ZOLTA_DECLARE_FAILURE(EOutputBufferTooSmall, ESerialIO, "Output buffer too small for block");
ZOLTA_DECLARE_FAILURE(EBufferIsEmpty, ESerialIO, "Buffer is empty");

#undef ZOLTA_DECLARE_FAILURE

// A failure reported by the operating system, with the system's error code.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode)
        : Exception(std::move(message)), errorCode_(errorCode)
    {
    }
    int errorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

class EHeapException : public Exception {
public:
    using Exception::Exception;
};

class EOutOfMemory : public EHeapException {
public:
    explicit EOutOfMemory(std::string message = "Out of memory")
        : EHeapException(std::move(message))
    {
    }
};

// The text the exception display shows: the message, with a full stop added when it ends in a
// letter, a digit or another character above '.'.
inline QString exceptionText(const QString& message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}
