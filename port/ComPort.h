#pragma once

// ComPort, the serial port of both programs, over each system's SerialPort.

#include "PortPlatform.h"
#include "SerialDevice.h"
#include "SerialPort.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>
#include <string>

// The serial port of the window and the console: fixed line settings, explicit open and close,
// all-or-nothing writes into a bounded transmit buffer, a data-available signal on the owner's
// thread, and one word on what became of every write. A failed opening leaves the port closed
// and holding nothing; a failed write leaves what was queued before it as it was.
class ComPort : public QObject, public SerialDevice {
    Q_OBJECT

public:
    static constexpr qint32 Baud = 4800;
    static constexpr qint64 InSize = 4096;
    static constexpr qint64 OutSize = 4096;
    // How long written bytes may take to leave the port beyond their time on the line before
    // they count as held back (the far end stopped the line).
    static constexpr int SendingMarginMs = 3000;
    // How long a close waits for written bytes still on their way: enough for the longest thing
    // this program sends, the two save lines (14 bytes, 30 ms at 4800 baud), to leave whole.
    static constexpr int ClosingWaitMs = 100;

    // The time the given number of bytes take on the line, in milliseconds, rounded up.
    static int lineTimeMs(qint64 bytes) { return int((bytes * 10 * 1000 + Baud - 1) / Baud); }

    explicit ComPort(QObject* parent = nullptr);
    ~ComPort() override;

    // Closing first gives bytes still on their way ClosingWaitMs to leave (Sent), so that no line
    // is cut short; what has not left by then is dropped (Dropped).
    void setOpen(bool open) override;
    bool isOpen() const override { return serial_.isOpen(); }
    void setComNumber(quint16 comNumber) override;
    void putString(const QByteArray& bytes) override;
    char getChar() override;

    // Bytes written but not yet handed to the device.
    qint64 bytesWaitingToSend() const { return serial_.bytesToWrite(); }
    // Bytes written that have not left the port; all since the last word when the device cannot
    // tell.
    qint64 bytesNotSent() const;
    // How long the bytes not sent may take to leave before they count as held back.
    int sendingBoundMs() const { return lineTimeMs(bytesNotSent()) + SendingMarginMs; }
    // Blocks until every queued byte has left the port (Sent, true). False when the port was
    // closed, the device went away meanwhile (the port is then closed, and deviceLost said), or
    // the bytes had not left within timeoutMs (HeldBack: they are dropped, as givenUp says).
    bool drain(int timeoutMs);

    // Opens this device, named this way, whatever the port number: for a caller that has shown
    // the user the device before opening it.
    void useDevice(const PortPlatform::PortName& named) { chosen_ = named; }
    // Why an opening would fail, as far as can be known without opening the device (missing, no
    // serial port, held by another program): openFailureText's words; empty when none is
    // known. Opens no device and holds nothing (PortPlatform::checkBeforeOpening).
    std::string checkBeforeOpening(quint16 comNumber) const;
    // Why the last opening failed (PortPlatform::openFailureText); empty after a good one.
    const std::string& openFailure() const { return openFailure_; }
    // Each thing that happens on the line (the opening and its settings, each chunk received,
    // each write, the end of a drain, the close) is logged at info level in this category, as
    // "<ms since the opening, 6 wide> ms: <what happened>"; off unless the rules turn it on.
    static constexpr char TraceCategory[] = "setzolta2dry.line";

    // The bytes the last word but Sent gave up: how many had been queued, how many of them had
    // not left the port (-1: not known, the device having gone), and how many of those the port
    // still held itself, which cannot have left.
    struct GivenUp {
        qint64 queued = 0;
        qint64 notSent = 0;
        qint64 neverHandedOver = 0;
    };
    const GivenUp& givenUp() const { return givenUp_; }

    // Whether a failed opening is reported outside the window (standard error on Linux); a
    // caller that shows openFailure() itself turns this off.
    void setReportsOpenFailures(bool reports) { reportsOpenFailures_ = reports; }

signals:
    // Received bytes are waiting; count is how many, at least 1.
    void triggerAvail(quint16 count);
    // The device went away while the port was open (a cable or an adapter pulled); the port is
    // closed by then. Comes before the word on bytes lost with it.
    void deviceLost();
    // The word on the bytes written since the last one. Sent and HeldBack come from watching the
    // line; Dropped from a close; Lost once the device has gone before the word. Every word but
    // Sent comes once what had not left is out of the port's queue and the device's: none of it
    // leaves later.
    void bytesSettled(BytesFate fate);

private:
    // The port's device as named: the one chosen by useDevice, or the port number's.
    PortPlatform::PortName nameOf(quint16 comNumber) const
    {
        return chosen_ ? *chosen_ : PortPlatform::portName(comNumber);
    }
    void open();
    void openDevice(const QString& device, const QString& named);
    void close(bool keepSentOutput = false);
    void closeAfterSending();
    // Waits, without running the event loop, until every written byte has left the port (Sent),
    // the deadline comes (HeldBack), or the device hangs up or fails (Lost). Leaves the port
    // open.
    BytesFate finishSending(QDeadlineTimer deadline);
    void checkAllSent();
    // Decides, from what the line showed (Sent, HeldBack, or Lost as the port closes), the word
    // owed on the bytes queued since the last one, and says it; a close says it once the port
    // is closed. Every word but a lost device's (deviceGone) comes from here.
    enum class Then { StayOpen, Close };
    void settle(BytesFate seen, Then then);
    void traceFate(BytesFate fate);
    void trace(const QString& event) const;
    void onSerialError(DeviceError error);
    void onReadyRead();
    // The device went away while the port was open: closes the port and says so, and says
    // when output still owed a word was lost with it.
    void deviceGone();
    void loseDevice();

    qint64 waiting() const { return received_.size() - readPosition_; }

    // A child, so tests can reach it by name to deliver the errors a device reports.
    SerialPort serial_{this};
    // Received bytes not yet read, taken from Qt a batch at a time: the handler reads them one
    // by one, and a plain buffer makes that cheap enough to keep up with a flooded line.
    QByteArray received_;
    qsizetype readPosition_ = 0;
    quint16 comNumber_ = 0;
    std::optional<PortPlatform::PortName> chosen_;
    std::string openFailure_;
    bool reportsOpenFailures_ = true;
    QElapsedTimer sinceOpening_; // the time of each line of the trace
    bool closing_ = false;
    // While written bytes are on their way out: looks again at the device's queue, without
    // holding up the window's thread, until it is empty or the deadline has passed.
    QTimer sending_;
    QDeadlineTimer sendingDeadline_;
    qint64 queued_ = 0; // bytes written since the last word on what became of them
    GivenUp givenUp_;
};
