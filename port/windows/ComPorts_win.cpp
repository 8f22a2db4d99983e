// The COM ports Windows lists, with the device instance id that tells which bus each was found on.

#include "PortChoice.h"

#include <windows.h>
// With initguid.h first, the GUIDs that devguid.h and winioctl.h declare are defined here, so no
// library need provide them.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace PortChoice {

namespace {

bool isListed(const QList<ComPortInfo>& ports, const QString& name)
{
    return std::any_of(ports.cbegin(), ports.cend(), [&name](const ComPortInfo& port) {
        return port.name.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// The COM port name a device's driver gave it, as Device Manager shows it: "COM3".
QString portName(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    const HKEY key =
        ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[256] = {};
    DWORD bytes = sizeof(name);
    const LONG status =
        ::RegGetValueW(key, nullptr, L"PortName", RRF_RT_REG_SZ, nullptr, name, &bytes);
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS ? QString::fromWCharArray(name) : QString();
}

QString instanceId(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    DWORD length = 0;
    ::SetupDiGetDeviceInstanceIdW(devices, &device, nullptr, 0, &length);
    std::vector<wchar_t> id(length + 1, L'\0');
    if (length == 0 || !::SetupDiGetDeviceInstanceIdW(devices, &device, id.data(), length, nullptr))
        return {};
    return QString::fromWCharArray(id.data());
}

// The description Device Manager shows without the port name: "USB Serial Port".
QString description(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    DWORD type = 0;
    DWORD bytes = 0;
    ::SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_DEVICEDESC, &type, nullptr, 0,
                                        &bytes);
    if (bytes == 0 || type != REG_SZ)
        return {};
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_DEVICEDESC, nullptr,
                                             reinterpret_cast<BYTE*>(text.data()), bytes, nullptr))
        return {};
    return QString::fromWCharArray(text.data());
}

// Adds the COM ports of the devices present in a device class, or offering a device interface.
void addDevicePorts(QList<ComPortInfo>& ports, const GUID& classOrInterface, DWORD flags)
{
    const HDEVINFO devices = ::SetupDiGetClassDevsW(&classOrInterface, nullptr, nullptr, flags);
    if (devices == INVALID_HANDLE_VALUE)
        return;
    const std::unique_ptr<void, decltype(&::SetupDiDestroyDeviceInfoList)> destroyed(
        devices, &::SetupDiDestroyDeviceInfoList);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const QString name = portName(devices, device);
        // The Ports class holds the printer ports too.
        if (name.isEmpty() || name.startsWith(QStringLiteral("LPT"), Qt::CaseInsensitive) ||
            isListed(ports, name))
            continue;
        ports << ComPortInfo{name, description(devices, device), instanceId(devices, device)};
    }
}

// Adds the COM ports that serial drivers announce in HARDWARE\DEVICEMAP\SERIALCOMM (one value
// each, whose data is the port name) and that no device listed so far has.
void addAnnouncedPorts(QList<ComPortInfo>& ports)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return;
    QStringList names;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256] = {};
        DWORD valueNameLength = DWORD(std::size(valueName));
        // The data may lack its closing zero: the last character stays one.
        wchar_t name[256] = {};
        DWORD bytes = sizeof(name) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = ::RegEnumValueW(key, index, valueName, &valueNameLength, nullptr, &type,
                                            reinterpret_cast<BYTE*>(name), &bytes);
        if (status == ERROR_MORE_DATA)
            continue; // longer than any port name
        if (status != ERROR_SUCCESS)
            break;
        if (type == REG_SZ)
            names << QString::fromWCharArray(name);
    }
    ::RegCloseKey(key);
    for (const QString& name : names) {
        if (!name.isEmpty() && !isListed(ports, name))
            ports << ComPortInfo{name, {}, {}};
    }
}

} // namespace

QList<ComPortInfo> listComPorts()
{
    QList<ComPortInfo> ports;
    addDevicePorts(ports, GUID_DEVCLASS_PORTS, DIGCF_PRESENT);
    addDevicePorts(ports, GUID_DEVINTERFACE_COMPORT, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    addAnnouncedPorts(ports);
    return ports;
}

} // namespace PortChoice
