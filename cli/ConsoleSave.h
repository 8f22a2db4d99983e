#pragma once

// The console's whole run: the check, the question, then the window's controller and port
// driven from the terminal.

#include "ArmingTimer.h"
#include "ComPort.h"
#include "ControllerSeams.h"
#include "Interrupts.h"
#include "ZoltaController.h"

#include <QObject>
#include <QStringList>

// The console form of the window: names the device, asks, then runs the window's controller
// with the same timer (Connect, the link check, Save, the save tick) and prints what the window
// would show, one line each. Exit status: 0 saved, 1 not opened or not sent, 2 usage or not
// confirmed, 130 interrupted.
class ConsoleSave : public QObject, private ControllerView {
    Q_OBJECT

public:
    // Exit statuses. Done: saved, or the help or version shown.
    enum Status { Done = 0, Failed = 1, Refused = 2, Interrupted = 130 };

    explicit ConsoleSave(QObject* parent = nullptr);

    // Everything from the command line to the exit status; runs the event loop meanwhile.
    // argumentsAreText is false when an argument was given in bytes that are no UTF-8
    // (FileNames::fromSystem).
    int run(const QStringList& arguments, bool argumentsAreText = true);

private:
    enum class Stage { Checking, Saving, Done };

    int save(const QString& port, bool portIsText, bool confirmed);
    void onTick();
    void onInterrupted();
    void onDeviceLost();
    // What the console says when the port gave the save up, held back beyond the boundMs it
    // had to leave the port.
    static QString heldBack(const ComPort::GivenUp& givenUp, int boundMs);
    void finish(int status);
    // Runs a controller handler; a failure that escapes it is printed and ends the run.
    template <typename Handler> bool guarded(Handler&& handler, const char* advice = nullptr);

    void setCaption(const QString&) override {}
    void setStatusText(const QString& text) override;
    void setSaveEnabled(bool enabled) override { saveEnabled_ = enabled; }
    void showErrorBox(const QString& message) override;

    ComPort port_{this};
    ArmingTimer timer_{ZoltaController::TickIntervalMs, this};
    ZoltaController controller_{port_, timer_, *this};
    Interrupts interrupts_{this};
    Stage stage_ = Stage::Checking;
    bool saveEnabled_ = false;
    bool heard_ = false;   // the UPS sent something while connected
    bool sending_ = false; // the save tick has run
    int status_ = Done;
};
