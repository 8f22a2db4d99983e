#pragma once

#include "ControllerSeams.h"
#include "ReplyLine.h"
#include "SerialDevice.h"

#include <QByteArray>
#include <QString>

namespace ZoltaTexts {
inline const QString Caption = QStringLiteral("Reset Vantrel UPS Zolta Signal v1.0");
inline const QString CannotInitialize = QStringLiteral("Cannot initialize COM port");
inline const QString ConnectFirstStatus = QStringLiteral(" Connect COM port first !");
inline const QString ConnectFirstBox = QStringLiteral("Connect to the UPS before save config!");
inline const QString CommunicationError = QStringLiteral("Communication error !");
inline const QString Saving = QStringLiteral(" Saving configuration");
} // namespace ZoltaTexts

// The commands that switch a Zolta UPS from RS-232 to dry-contact signalling, in order.
inline const QByteArray SaveDryContactCommands[] = {QByteArrayLiteral("Xw"),
                                                    QByteArrayLiteral("R38=8007")};

// The logic behind the window's two buttons, its timer and the port's data-available event.
// It owns no widget and no clock: everything it does goes through the port, the timer and
// the view it is given.
class ZoltaController {
public:
    static constexpr int TickIntervalMs = 500;
    static constexpr quint8 MaxSilentChecks = 2;
    static constexpr qint8 UpsPort = 1; // the UPS is always on serial port 1

    ZoltaController(SerialDevice& port, TickTimer& timer, ControllerView& view)
        : port_(port), timer_(timer), view_(view)
    {
    }

    void FormCreate() { InitState(); }
    // Connect: reopen port 1 and arm a link check.
    void LMDButton1Click();
    // Save: arm the save tick, if connected.
    void LMDButton2Click();
    // One tick: a link check or the save, whichever was asked for last.
    void Timer1Timer();
    // Data from the UPS: it is alive. Takes exactly the announced bytes off the input.
    void ComPort1TriggerAvail(quint16 Count);
    // The device went away before queued lines reached it: raised as the send on a closed
    // port it amounts to, so the loss is reported as if the port had been closed sooner.
    void ComPort1OutputLost();

    qint8 portNumber() const { return PortNumber; }
    bool connected() const { return Connected; }
    bool checkMode() const { return CheckMode; }
    quint8 noReplyCount() const { return NoReplyCount; }
    const ReplyLine& replyLine() const { return reply_; }

private:
    void InitState();
    bool OpenPort(qint8 portNumber);
    void SendLine(const QByteArray& text);

    SerialDevice& port_;
    TickTimer& timer_;
    ControllerView& view_;

    qint8 PortNumber = 0;
    bool Connected = false;
    bool CheckMode = false; // what the next tick does: true = link check, false = save
    quint8 NoReplyCount = 0;
    ReplyLine reply_;
};
