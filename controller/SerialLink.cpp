// OpenPort and SendLine. A failed opening leaves the port closed; a line is queued whole or not
// at all.

#include "SerialLink.h"

#include "ZoltaExceptions.h"

bool OpenPort(SerialDevice& port, qint8 portNumber)
{
    port.setOpen(false);
    port.setComNumber(quint16(portNumber));
    try {
        port.setOpen(true);
        return true;
    } catch (const EAlreadyOpen&) {
    } catch (const EBadArgument&) {
    } catch (const EBaudRate&) {
    } catch (const EByteSize&) {
    } catch (const EDefault&) {
    } catch (const EInOutError&) {
    } catch (const EHardware&) {
    } catch (const EMemory&) {
    } catch (const ENoHandles&) {
    } catch (const ENullApi&) {
    } catch (const EOutOfMemory&) {
    } catch (const EBadId&) {
    }
    return false;
}

void SendLine(SerialDevice& port, const QByteArray& text)
{
    port.putString(text + "\r\n");
}
