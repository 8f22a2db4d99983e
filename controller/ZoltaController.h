#pragma once

// The program's logic, free of widgets and clocks: its texts, the two save commands, and the
// state table behind the window's buttons, its timer and the port's events.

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
// Said once the two lines have left the port.
inline const QString Saved =
    QStringLiteral(" Configuration sent. Now do steps 6 to 8: power the UPS off and on.");
// Said, behind the failure's box, when a save failed.
inline const QString NothingSent =
    QStringLiteral(" Nothing was sent: connect to the UPS, then save again.");
inline const QString MaybeIncomplete =
    QStringLiteral(" The save may be incomplete: connect to the UPS, then save again.");
// Said the moment the port's device goes away while the port is open.
inline const QString DeviceLost =
    QStringLiteral(" The serial port has gone: check the cable, then connect again.");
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
    // What became of the lines written: after a save, Sent is said as sent, anything else as a
    // save that may be incomplete. Lost is raised as the send on a closed port it amounts to, so
    // the loss is reported as if the port had been closed sooner.
    void ComPort1BytesSettled(BytesFate fate);
    // The device went away while the port was open (the port has closed itself): said at once,
    // and no link check passes until a Connect opens the port again.
    void ComPort1DeviceLost();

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
    bool DeviceLost = false; // since the last Connect that opened the port
    // The last tick was a save whose lines were all queued, and nothing has said yet what
    // became of them.
    bool Saved = false;
    ReplyLine reply_;
};
