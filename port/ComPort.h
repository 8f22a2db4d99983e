#pragma once

#include "PortPlatform.h"
#include "SerialDevice.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

// The serial port of the window: fixed line settings, explicit open and close, all-or-nothing
// writes into a bounded transmit buffer, and a data-available signal on the owner's thread.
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

    // Closing first gives bytes still on their way ClosingWaitMs to leave (allSent), so that
    // no line is cut short; what has not left by then is dropped (outputDropped).
    void setOpen(bool open) override;
    bool isOpen() const override { return serial_.isOpen(); }
    void setComNumber(quint16 comNumber) override;
    quint16 comNumber() const { return comNumber_; }
    void putString(const QByteArray& bytes) override;
    char getChar() override;

    // Bytes written but not yet handed to the device.
    qint64 bytesWaitingToSend() const { return serial_.bytesToWrite(); }
    // Bytes written that have not left the port: still with Qt, or in the device's own queue;
    // every one not known to have left when the device cannot tell.
    qint64 bytesNotSent() const;
    // Bytes written since the last word on what became of them (allSent, outputDropped, a
    // close).
    qint64 bytesQueued() const { return queued_; }
    // How long the bytes not sent may take to leave before they count as held back.
    int sendingBoundMs() const { return lineTimeMs(bytesNotSent()) + SendingMarginMs; }
    // Blocks until every queued byte has left the port (then says allSent); false when the port
    // was closed, when the device went away meanwhile (the port is then closed, and deviceLost
    // said), or when the bytes had not left within timeoutMs (they stay queued).
    bool drain(int timeoutMs);
    // Closes the port after a drain, leaving what has gone out where it is.
    void closeDrained();

    // Opens this device, named this way, whatever the port number: for a caller that has shown
    // the user the device before opening it.
    void useDevice(const PortPlatform::PortName& named) { chosen_ = named; }
    // Why an opening would fail, as far as can be known without opening the device (missing, no
    // serial port, held by another program): openFailureText's words; empty when none is
    // known. Opens no device and holds nothing (PortPlatform::checkBeforeOpening).
    std::string checkBeforeOpening(quint16 comNumber) const;
    // Why the last opening failed (PortPlatform::openFailureText); empty after a good one.
    const std::string& openFailure() const { return openFailure_; }
    // Called with the milliseconds since the opening and a description of each thing that
    // happens on the line: the opening and its settings, each chunk received, each write, the
    // end of a drain, the close. Only watches: nothing it does changes what the port does.
    using Trace = std::function<void(qint64 sinceOpeningMs, const QString& event)>;
    void setTrace(Trace trace) { trace_ = std::move(trace); }

    // Whether a failed opening is reported outside the window (standard error on Linux); a
    // caller that shows openFailure() itself turns this off.
    void setReportsOpenFailures(bool reports) { reportsOpenFailures_ = reports; }

signals:
    // Received bytes are waiting; count is how many, at least 1.
    void triggerAvail(quint16 count);
    // The device went away with bytes queued that never reached it (on Windows a write is
    // only tried after putString has returned); the port is closed by then.
    void outputLost();
    // The device went away while the port was open (a cable or an adapter pulled); the port is
    // closed by then. Comes before outputLost.
    void deviceLost();
    // Everything written has left the port, to the last stop bit as far as the device tells.
    void allSent();
    // What was written has not left the port within its time on the line and SendingMarginMs:
    // the far end holds the line back. It stays queued, and is not watched any further.
    void sendingTimedOut();
    // A close dropped written bytes that had not left the port within ClosingWaitMs.
    void outputDropped();

private:
    // The port's device as named: the one chosen by useDevice, or the port number's.
    PortPlatform::PortName nameOf(quint16 comNumber) const
    {
        return chosen_ ? *chosen_ : PortPlatform::portName(comNumber);
    }
    void open();
    void openDevice(const QString& device);
    void close(bool keepSentOutput = false);
    void closeAfterSending();
    // How a wait for the written bytes to leave the port ended.
    enum class SendingEnd { Left, HeldBack, DeviceGone };
    // Waits, without running the event loop, until every written byte has left the port, the
    // deadline comes, or the device hangs up or fails. Leaves the port open.
    SendingEnd finishSending(QDeadlineTimer deadline);
    void onSerialError(QSerialPort::SerialPortError error);
    void onReadyRead();
    void onHangUpWatch();
    // The device went away while the port was open: closes the port and says so, and says
    // when queued output was lost with it.
    void deviceGone(bool writeFailed);
    void loseDevice();
    void checkAllSent();
    enum class Sending { Left, HeldBack, Dropped };
    // Says what became of the bytes queued since the last word on them (notSent: how many of
    // them have not left the port).
    void traceSending(Sending outcome, qint64 notSent = 0);

    qint64 waiting() const { return received_.size() - readPosition_; }

    // A child, so tests can reach it by name to deliver the errors a device reports.
    QSerialPort serial_{this};
    PortPlatform::ExclusiveHold hold_;
    // Received bytes not yet read, taken from Qt a batch at a time: the handler reads them one
    // by one, and a plain buffer makes that cheap enough to keep up with a flooded line.
    QByteArray received_;
    qsizetype readPosition_ = 0;
    quint16 comNumber_ = 0;
    std::optional<PortPlatform::PortName> chosen_;
    std::string openFailure_;
    bool reportsOpenFailures_ = true;
    struct OpeningFailure {
        QSerialPort::SerialPortError error = QSerialPort::NoError;
        int systemCode = 0;
        QString text; // Qt's words for it
    };
    OpeningFailure openingFailure_; // what Qt last reported while opening
    void trace(const QString& event) const
    {
        if (trace_)
            trace_(sinceOpening_.elapsed(), event);
    }
    Trace trace_;
    QElapsedTimer sinceOpening_;
    bool opening_ = false;
    bool closing_ = false;
    // While written bytes are on their way out: looks again at the device's queue, without
    // holding up the window's thread, until it is empty or the deadline has passed.
    QTimer sending_;
    QDeadlineTimer sendingDeadline_;
    qint64 queued_ = 0; // bytes written since the last word on what became of them
    // Wakes on an error or a hang-up that the device reports on its descriptor (Unix), whatever
    // Qt makes of it: a read of no bytes is no error to some versions of Qt Serial Port.
    QSocketNotifier hangUpWatch_{QSocketNotifier::Exception, this};
};
