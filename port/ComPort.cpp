// ComPort: opening and closing, the bounded writes and what became of them, reception, the
// device's loss. A failed opening leaves the port closed and holding nothing.

#include "ComPort.h"

#include "ZoltaExceptions.h"

#include <QLoggingCategory>
#include <QThread>

#include <limits>

Q_LOGGING_CATEGORY(lineLog, ComPort::TraceCategory, QtWarningMsg)

namespace {

// Bytes as a person reads them: as text with control characters escaped, then in hex.
QString shownBytes(const QByteArray& bytes)
{
    return QStringLiteral("%1 bytes: \"%2\" (%3)")
        .arg(bytes.size())
        .arg(FileNames::shown(QString::fromLatin1(bytes)),
             QString::fromLatin1(bytes.toHex(' ').toUpper()));
}

// The port hands a name to the system as UTF-8 (QFile::encodeName on Linux, Qt Serial Port on
// Windows): a name given in other bytes names nothing it can open, whether or not a device has
// it.
void refuseNameThatIsNoText(const PortPlatform::PortName& named)
{
    if (!named.isText)
        PortPlatform::throwOpenFailure(DeviceError::DeviceNotFoundError, 0,
                                       "its name is no UTF-8 text");
}

// While the port is open, these mean the device has gone: a cable or an adapter pulled, the far
// end hung up, or Windows failing an overlapped transfer (a pulled USB adapter can report access
// denied or a code Qt does not know). The others (an unsupported setting, the timeout of a
// blocking wait, an operation on a closed port) say nothing about the device.
bool meansDeviceGone(DeviceError error)
{
    switch (error) {
    case DeviceError::NoError:
    case DeviceError::OpenError:
    case DeviceError::UnsupportedOperationError:
    case DeviceError::TimeoutError:
    case DeviceError::NotOpenError:
        return false;
    default:
        return true;
    }
}

} // namespace

// Only watches: nothing the trace does changes what the port does.
void ComPort::trace(const QString& event) const
{
    qCInfo(lineLog).noquote()
        << QStringLiteral("%1 ms: %2").arg(sinceOpening_.elapsed(), 6).arg(event);
}

ComPort::ComPort(QObject* parent) : QObject(parent)
{
    serial_.setObjectName(QStringLiteral("serial"));
    connect(&serial_, &SerialPort::deviceFailed, this, &ComPort::onSerialError);
    connect(&serial_, &SerialPort::readyRead, this, &ComPort::onReadyRead);
    // At 4800 baud a character takes about 2 ms: looked at every 5 ms, the end of a save is
    // seen soon after its last stop bit, with a handful of wake-ups.
    sending_.setInterval(5);
    connect(&sending_, &QTimer::timeout, this, &ComPort::checkAllSent);
    connect(&serial_, &SerialPort::bytesWritten, this, &ComPort::checkAllSent);
}

ComPort::~ComPort()
{
    serial_.abandonOpening();
    close();
}

void ComPort::setOpen(bool open)
{
    if (open) {
        this->open();
    } else {
        serial_.abandonOpening();
        closeAfterSending();
    }
}

void ComPort::setComNumber(quint16 comNumber)
{
    comNumber_ = comNumber; // for the next opening: the port is always closed first
}

void ComPort::open()
{
    if (isOpen())
        return;
    const PortPlatform::PortName named = nameOf(comNumber_);
    const QString device = PortPlatform::resolveDevice(named.device);
    openFailure_.clear();
    try {
        refuseNameThatIsNoText(named);
        openDevice(device, named.device);
    } catch (const EAbort&) {
        throw; // the opening was stopped by a close: nothing to say
    } catch (const Exception& failure) {
        openFailure_ = PortPlatform::openFailureText(comNumber_, named, device, failure);
        if (reportsOpenFailures_)
            PortPlatform::report(openFailure_);
        throw;
    }
#ifndef Q_OS_WIN
    if (!named.passedOver.isEmpty())
        PortPlatform::report(
            PortPlatform::passedOverLine(comNumber_, device, named.passedOver).toStdString());
#endif
}

std::string ComPort::checkBeforeOpening(quint16 comNumber) const
{
    const PortPlatform::PortName named = nameOf(comNumber);
    const QString device = PortPlatform::resolveDevice(named.device);
    try {
        refuseNameThatIsNoText(named);
        PortPlatform::checkBeforeOpening(device, named.device);
    } catch (const Exception& failure) {
        return PortPlatform::openFailureText(comNumber, named, device, failure);
    }
    return {};
}

void ComPort::openDevice(const QString& device, const QString& named)
{
    serial_.setReadBufferSize(InSize);
    serial_.openAt(device, Baud,
                   named); // throws, holding nothing, when the device is missing or busy
    sinceOpening_.start();
    trace(QStringLiteral("opened %1: %2 baud, 8 data bits, no parity, 1 stop bit, no flow "
                         "control, DTR and RTS on")
              .arg(FileNames::shown(device))
              .arg(Baud));
}

void ComPort::close(bool keepSentOutput)
{
    if (!serial_.isOpen() || closing_)
        return;
    closing_ = true;
    // Unsent output and unread input are dropped. After a drain the device's own queue is
    // empty; but a pseudo-terminal's far end may not have read it yet, and a flush would take
    // it back from there.
    sending_.stop();
    queued_ = 0;
    serial_.clear(keepSentOutput ? DeviceQueues::Input : DeviceQueues::Both);
    received_.clear();
    readPosition_ = 0;
    serial_.close();
    closing_ = false;
    trace(QStringLiteral("closed"));
}

void ComPort::closeAfterSending()
{
    if (!serial_.isOpen() || closing_)
        return;
    // A line cut short would reach the UPS as half a command, and the next save's first line
    // would run on from it. What arrives meanwhile is dropped with the close.
    closing_ = true;
    const BytesFate end = finishSending(QDeadlineTimer(ClosingWaitMs, Qt::PreciseTimer));
    closing_ = false;
    settle(end, Then::Close);
}

void ComPort::putString(const QByteArray& bytes)
{
    if (!isOpen())
        throw ECommNotOpen();
    if (bytes.isEmpty())
        return;
    if (bytes.size() > OutSize - serial_.bytesToWrite())
        throw EOutputBufferTooSmall();
    if (serial_.write(bytes) != bytes.size())
        throw ESerialIO();
    trace(QStringLiteral("queued ") + shownBytes(bytes));
    queued_ += bytes.size();
    sendingDeadline_ = QDeadlineTimer(sendingBoundMs(), Qt::PreciseTimer);
    sending_.start();
}

qint64 ComPort::bytesNotSent() const
{
    if (!isOpen())
        return 0;
    const qint64 withQt = serial_.bytesToWrite();
    const qint64 inDevice = PortPlatform::outputPending(serial_.handle());
    // A device that cannot tell has sent none of them, as far as anyone knows.
    return inDevice < 0 ? qMax(withQt, queued_) : withQt + inDevice;
}

void ComPort::checkAllSent()
{
    // A close decides the word itself, from its own wait, once the port is closed.
    if (!sending_.isActive() || closing_)
        return;
    if (!isOpen()) {
        sending_.stop();
        return;
    }
    if (bytesNotSent() == 0)
        settle(BytesFate::Sent, Then::StayOpen);
    else if (PortPlatform::hasHungUp(serial_.handle()))
        deviceGone(); // seen here before its own watch has looked
    else if (sendingDeadline_.hasExpired())
        settle(BytesFate::HeldBack, Then::StayOpen);
}

void ComPort::settle(BytesFate seen, Then then)
{
    // A word is owed while the watch runs.
    const bool says = sending_.isActive();
    sending_.stop();
    BytesFate word = seen;
    if (seen != BytesFate::Sent) {
        // What has not left is given up, and taken out of the port's queue and the device's
        // before any word says so: none of it may leave later, by a close's wait or a far end
        // that lets the line go. Whether bytes queued to a device that went away had left
        // cannot be known.
        if (says)
            givenUp_ = {queued_, seen == BytesFate::Lost ? -1 : bytesNotSent(),
                        serial_.bytesToWrite()};
        serial_.clear(DeviceQueues::Output);
        if (then == Then::Close)
            word = BytesFate::Dropped;
    }
    if (says) {
        traceFate(word);
        queued_ = 0;
    }
    if (then == Then::Close)
        close(seen == BytesFate::Sent);
    if (says)
        emit bytesSettled(word);
}

void ComPort::traceFate(BytesFate fate)
{
    if (fate == BytesFate::Sent)
        trace(QStringLiteral("left the port: all %1 bytes queued").arg(queued_));
    else if (givenUp_.notSent < 0)
        trace(QStringLiteral("the device went away: the %1 bytes queued may not have left the "
                             "port")
                  .arg(queued_));
    else
        trace(QStringLiteral("%1: %2 of the %3 bytes queued had not left the port")
                  .arg(fate == BytesFate::HeldBack ? QStringLiteral("held back and dropped")
                                                   : QStringLiteral("dropped"))
                  .arg(givenUp_.notSent)
                  .arg(queued_));
}

BytesFate ComPort::finishSending(QDeadlineTimer deadline)
{
    for (;;) {
        if (!isOpen())
            return BytesFate::Lost; // a failure Qt reported meanwhile closed it
        const qint64 withQt = serial_.bytesToWrite();
        if (withQt == 0 && PortPlatform::outputPending(serial_.handle()) == 0) {
            // The last few, in the UART; a device that cannot wait for them has failed.
            return PortPlatform::drainOutput(serial_.handle()) ? BytesFate::Sent : BytesFate::Lost;
        }
        if (PortPlatform::hasHungUp(serial_.handle()))
            return BytesFate::Lost;
        if (deadline.hasExpired())
            return BytesFate::HeldBack;
        // Qt hands bytes over as the device takes them; the device's own queue empties at the
        // line's pace and says nothing when it has, so it is looked at again shortly.
        if (withQt == 0 ||
            !serial_.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
            QThread::msleep(2);
    }
}

bool ComPort::drain(int timeoutMs)
{
    if (!isOpen())
        return false;
    const BytesFate fate = finishSending(QDeadlineTimer(timeoutMs, Qt::PreciseTimer));
    if (fate == BytesFate::Lost) {
        // The result tells the caller what became of the bytes; the loss is said as any other.
        if (isOpen())
            loseDevice();
        return false;
    }
    // Said here rather than by the watch, which the wait has kept from looking, unless the
    // device's word that it took the last of them has said it already.
    settle(fate, Then::StayOpen);
    return fate == BytesFate::Sent;
}

char ComPort::getChar()
{
    if (waiting() <= 0)
        throw EBufferIsEmpty();
    return received_.at(readPosition_++);
}

void ComPort::onSerialError(DeviceError error)
{
    // Qt announces a cleared error too; acting on it would only clear it again.
    if (error == DeviceError::NoError)
        return;
    if (closing_ || !serial_.isOpen())
        return;
    if (meansDeviceGone(error))
        deviceGone();
}

void ComPort::deviceGone()
{
    // Qt keeps reporting a lost device for as long as the port stays open, so close once,
    // quietly; the next operation then meets a closed port and reports that. Output still owed
    // a word, in the port's queue or the device's, has no next operation to report it, so its
    // loss is announced.
    const bool lost = queued_ > 0;
    loseDevice();
    if (lost)
        emit bytesSettled(BytesFate::Lost);
}

void ComPort::loseDevice()
{
    trace(QStringLiteral("the device went away"));
    close();
    emit deviceLost();
}

void ComPort::onReadyRead()
{
    if (closing_)
        return; // dropped with the close

    // Bytes left unread by an earlier handler stay in front; beyond InSize waiting, the rest
    // is left with Qt, whose bounded buffer then holds the line back.
    received_.remove(0, readPosition_);
    readPosition_ = 0;
    const qint64 room = InSize - received_.size();
    if (room > 0) {
        const QByteArray chunk = serial_.read(room);
        if (lineLog().isInfoEnabled() && !chunk.isEmpty())
            trace(QStringLiteral("received ") + shownBytes(chunk));
        received_.append(chunk);
    }
    if (waiting() <= 0)
        return;
    emit triggerAvail(quint16(qMin<qint64>(waiting(), std::numeric_limits<quint16>::max())));
}
