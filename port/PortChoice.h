#pragma once

// Which device port 1 is, on Linux and on Windows, where a laptop usually has no serial port of
// its own and the technician brings a USB adapter. The choice reads what the system reports and
// opens no device, and it is made afresh at every Connect, so an adapter plugged in later
// counts. Both systems' rules are plain functions compiled everywhere, so each is tested
// wherever the tests run.

#include <QList>
#include <QString>
#include <QStringList>

namespace PortChoice {

// A serial device as the kernel lists it under /sys/class/tty.
struct Tty {
    QString name;         // "ttyS0", "ttyUSB0"
    bool hasUart = false; // for ttyS*: a UART answers behind the node
    bool operator==(const Tty&) const = default;
};

// The device for port 1, chosen afresh at every Connect:
//   1. mapped (the ZOLTA_COM1 variable) when not empty, and nothing else is tried;
//   2. the one USB serial adapter (ttyUSB*), when exactly one is plugged in: the technician
//      brought it, while a ttyS0 may well be a UART with no connector on the back;
//   3. /dev/ttyS0.
// ttyACM* devices are never taken: many are boards that reset when opened.
struct Choice {
    QString device;
    // Candidates the rule did not take: a ttyS0 with a UART beside the adapter, or the
    // adapters when there are several.
    QStringList passedOver;
    bool operator==(const Choice&) const = default;
};
Choice portOne(const QString& mapped, const QList<Tty>& ttys);

// After a choice that passed candidates over: "port 1 is /dev/ttyUSB0; passed over: /dev/ttyS0."
// and how to choose another device.
QString passedOverLine(const QString& device, const QStringList& passedOver,
                       const QString& howToChooseAnother);

// The ttyS* and ttyUSB* devices listed under a sysfs tty folder, by default the kernel's
// (/sys/class/tty). A ttyS* has a UART when its "type" attribute is not 0 (no UART).
QList<Tty> listTtys(const QString& sysfsTtyFolder);
QList<Tty> listTtys();

// A COM port as Windows lists it.
struct ComPortInfo {
    QString name;        // "COM3"
    QString description; // "USB Serial Port"
    // The device instance id, which begins with the bus the device was found on:
    // "USB\VID_1A86&PID_7523\5&2C1A3B8&0&2", "PCI\VEN_8086&DEV_43E3&...", "ACPI\PNP0501\1".
    // Empty for a port that Windows names with no device behind it.
    QString instanceId;
    bool operator==(const ComPortInfo&) const = default;
};

// Whether the port is a USB serial adapter: its device was found on the USB bus itself (Windows'
// own CDC driver and the Prolific, Silicon Labs and WCH drivers put the COM port there), or on
// FTDIBUS, the bus FTDI's driver makes for its ports. A vendor id says nothing: PCI devices have
// one too (a PCIe serial card, the serial-over-LAN port of Intel AMT). Only the port's own bus
// counts, as a Bluetooth port's radio often sits on USB.
bool isUsbAdapter(const ComPortInfo& port);

// Port 1 on Windows: the one USB serial adapter when exactly one is present, even beside COM1;
// with none or several, COM1. The device is \\.\COMn; passedOver names the candidates not
// taken (COM1 beside the adapter, or the adapters).
Choice windowsPortOne(const QList<ComPortInfo>& ports);

// The device Windows opens for a COM port's name: \\.\COM<n>, the one form that reaches
// COM10 and above.
QString windowsDevice(const QString& name);
// "Port 1: COM4, the USB serial adapter (USB Serial Port)"; "Port 1: COM1".
QString windowsPortDescription(const QList<ComPortInfo>& ports);
// For a port that is not there: "COM1 does not exist; this computer has COM3 (USB Serial
// Port) and COM5 (Standard Serial over Bluetooth link)", or "...; this computer has no COM
// port".
QString windowsMissingPortText(const QString& missing, const QList<ComPortInfo>& ports);
#ifdef Q_OS_WIN
// The COM ports Windows has now, read with SetupAPI: the devices of the Ports class and those
// that offer a COM port interface, then the names in HARDWARE\DEVICEMAP\SERIALCOMM that no such
// device has (Wine's ports are only there). Opens none of them.
QList<ComPortInfo> listComPorts();
#endif

// For tests: while one lives, listTtys() reads the given folder in place of the kernel's.
class ScopedTtyFolder {
public:
    explicit ScopedTtyFolder(const QString& folder);
    ~ScopedTtyFolder();
    ScopedTtyFolder(const ScopedTtyFolder&) = delete;
    ScopedTtyFolder& operator=(const ScopedTtyFolder&) = delete;

private:
    QString previous_;
};

} // namespace PortChoice
