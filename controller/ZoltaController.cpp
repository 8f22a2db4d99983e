// The controller's state table: Connect, the link check, Save and the save tick, and what each
// shows.

#include "ZoltaController.h"

#include "SerialLink.h"
#include "ZoltaExceptions.h"

#include <QLoggingCategory>

#include <utility>

// Each link check's outcome, off unless asked for (QT_LOGGING_RULES="setzolta2dry.check=true"):
// a passing check after a passing one changes nothing on screen, so this is how a tester sees
// it happen.
Q_LOGGING_CATEGORY(linkCheckLog, "setzolta2dry.check", QtWarningMsg)

void ZoltaController::InitState()
{
    view_.setCaption(ZoltaTexts::Caption);
    reply_.reset();
    NoReplyCount = 0;
}

bool ZoltaController::OpenPort(qint8 portNumber)
{
    return ::OpenPort(port_, portNumber);
}

void ZoltaController::SendLine(const QByteArray& text)
{
    ::SendLine(port_, text);
}

void ZoltaController::LMDButton1Click()
{
    PortNumber = UpsPort;
    // The close that starts the reopening tells what became of a save still on its way (all
    // sent, or dropped); after it, no save is under way.
    Connected = OpenPort(PortNumber);
    Saved = false;
    if (Connected) {
        DeviceLost = false;
        CheckMode = true;
        timer_.setEnabled(true); // a tick already pending keeps its time
    } else {
        view_.showErrorBox(ZoltaTexts::CannotInitialize);
    }
}

void ZoltaController::LMDButton2Click()
{
    if (Connected) {
        CheckMode = false;
        timer_.setEnabled(true);
        view_.setSaveEnabled(false);
    } else {
        view_.setStatusText(ZoltaTexts::ConnectFirstStatus);
        view_.showErrorBox(ZoltaTexts::ConnectFirstBox);
    }
}

void ZoltaController::Timer1Timer()
{
    // Every tick ends by disarming the timer, a failed save included: that failure is reported
    // once, and no further tick may start behind the report.
    struct DisarmWhenDone {
        TickTimer& timer;
        ~DisarmWhenDone() { timer.setEnabled(false); }
    } disarm{timer_};

    Saved = false;
    if (CheckMode && DeviceLost) {
        // Nothing can be heard from a device that has gone: no check passes or counts.
        qCInfo(linkCheckLog, "link check failed (the device has gone)");
        view_.setStatusText(ZoltaTexts::DeviceLost);
    } else if (CheckMode) {
        ++NoReplyCount;
        const bool failed = NoReplyCount > MaxSilentChecks;
        qCInfo(linkCheckLog, "link check %s (silent checks in a row: %d)",
               failed ? "failed" : "passed", int(NoReplyCount));
        if (failed) {
            view_.setStatusText(ZoltaTexts::CommunicationError);
            NoReplyCount = 0;
        } else {
            view_.setSaveEnabled(true);
        }
    } else {
        view_.setStatusText(ZoltaTexts::Saving);
        bool queued = false;
        try {
            for (const QByteArray& command : SaveDryContactCommands) {
                SendLine(command);
                queued = true;
            }
        } catch (...) {
            // The failure goes on to its box; behind it, the status bar no longer claims a save.
            view_.setStatusText(queued ? ZoltaTexts::MaybeIncomplete : ZoltaTexts::NothingSent);
            throw;
        }
        Saved = true;
    }
}

void ZoltaController::ComPort1TriggerAvail(quint16 Count)
{
    NoReplyCount = 0;
    char last = 0;
    for (quint16 i = 0; i < Count; ++i) {
        last = port_.getChar();
        reply_.store(last);
    }
    if (Count > 0 && last == '\n')
        reply_.completeLine();
}

void ZoltaController::ComPort1BytesSettled(BytesFate fate)
{
    if (std::exchange(Saved, false))
        view_.setStatusText(fate == BytesFate::Sent ? ZoltaTexts::Saved
                                                    : ZoltaTexts::MaybeIncomplete);
    if (fate == BytesFate::Lost)
        throw ECommNotOpen();
}

void ZoltaController::ComPort1DeviceLost()
{
    DeviceLost = true;
    view_.setStatusText(ZoltaTexts::DeviceLost);
}
