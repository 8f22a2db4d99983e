#pragma once

// The serial port as the controller sees it, and the word on what became of the bytes written.

#include <QByteArray>
#include <QtGlobal>

// What became of the bytes written since the port last said so. Sent: every one has left the
// port. HeldBack: they have not left within their time on the line and a few seconds (the far
// end holds the line back); they stay queued. Dropped: a close dropped them. Lost: the device
// went away with them still queued.
enum class BytesFate { Sent, HeldBack, Dropped, Lost };

// What the controller needs of the serial port. ComPort is the real one; tests put a fake here.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Closing never throws; opening throws one of the failure classes and leaves the port closed.
    virtual void setOpen(bool open) = 0;
    virtual bool isOpen() const = 0;
    virtual void setComNumber(quint16 comNumber) = 0;
    // Queues all of the bytes or none of them; returns without waiting for the line.
    virtual void putString(const QByteArray& bytes) = 0;
    // Next received byte; never waits, throws EBufferIsEmpty when nothing is waiting.
    virtual char getChar() = 0;
};
