#include "ComPort.h"

#include "ZoltaExceptions.h"

#include <limits>

ComPort::ComPort(QObject* parent) : QObject(parent)
{
    connect(&serial_, &QSerialPort::errorOccurred, this, &ComPort::onSerialError);
    connect(&serial_, &QSerialPort::readyRead, this, &ComPort::onReadyRead);
}

ComPort::~ComPort()
{
    close();
}

void ComPort::setOpen(bool open)
{
    if (open)
        this->open();
    else
        close();
}

void ComPort::setComNumber(quint16 comNumber)
{
    if (comNumber == comNumber_)
        return;
    if (isOpen()) {
        close();
        comNumber_ = comNumber;
        open();
        return;
    }
    comNumber_ = comNumber;
}

void ComPort::open()
{
    if (isOpen())
        return;
    const QString device = PortPlatform::deviceName(comNumber_);
    hold_.acquire(device); // throws, holding nothing, when the device is missing or busy

    serial_.setPortName(device);
    serial_.setBaudRate(Baud);
    serial_.setDataBits(QSerialPort::Data8);
    serial_.setParity(QSerialPort::NoParity);
    serial_.setStopBits(QSerialPort::OneStop);
    serial_.setFlowControl(QSerialPort::NoFlowControl);
    serial_.setReadBufferSize(InSize);

    opening_ = true;
    const bool opened = serial_.open(QIODevice::ReadWrite);
    const int systemCode = PortPlatform::lastSystemError();
    if (!opened) {
        const QSerialPort::SerialPortError error = serial_.error();
        serial_.clearError();
        opening_ = false;
        hold_.release();
        PortPlatform::throwOpenFailure(error, systemCode);
    }
    // Pseudo-terminals and some USB adapters have no modem lines; such a device is still usable.
    serial_.setDataTerminalReady(true);
    serial_.setRequestToSend(true);
    serial_.clearError();
    opening_ = false;
}

void ComPort::close()
{
    if (!serial_.isOpen() || closing_)
        return;
    closing_ = true;
    serial_.clear(QSerialPort::AllDirections); // unsent output and unread input are dropped
    received_.clear();
    readPosition_ = 0;
    serial_.close();
    serial_.clearError();
    hold_.release();
    closing_ = false;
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
}

char ComPort::getChar()
{
    if (waiting() <= 0)
        throw EBufferIsEmpty();
    return received_.at(readPosition_++);
}

void ComPort::onSerialError(QSerialPort::SerialPortError error)
{
    if (opening_ || closing_ || !serial_.isOpen())
        return;
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
        // The device went away (cable pulled, far end hung up). Qt keeps reporting it for as
        // long as the port stays open, so close once, quietly; the next operation then meets
        // a closed port and reports that.
        close();
        break;
    default:
        serial_.clearError();
        break;
    }
}

void ComPort::onReadyRead()
{
    // Bytes left unread by an earlier handler stay in front; beyond InSize waiting, the rest
    // is left with Qt, whose bounded buffer then holds the line back.
    received_.remove(0, readPosition_);
    readPosition_ = 0;
    const qint64 room = InSize - received_.size();
    if (room > 0)
        received_.append(serial_.read(room));
    if (waiting() <= 0)
        return;
    emit triggerAvail(quint16(qMin<qint64>(waiting(), std::numeric_limits<quint16>::max())));
}
