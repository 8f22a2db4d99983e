// The console's run, printing what the window would show. A run that ends before the save has
// sent nothing and leaves the port closed.

#include "ConsoleSave.h"

#include "ConsoleOptions.h"
#include "FileNames.h"
#include "OwnTerminal.h"
#include "PortChoice.h"
#include "PortPlatform.h"
#include "Question.h"
#include "ZoltaExceptions.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void say(const QString& line)
{
    std::fputs((line + u'\n').toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

void complain(const QString& line)
{
    std::fflush(stdout);
    std::fputs((ConsoleTexts::Program + QStringLiteral(": ") + line + u'\n').toLocal8Bit(), stderr);
    std::fflush(stderr);
}

QtMessageHandler qtHandler = nullptr;
QLoggingCategory::CategoryFilter qtFilter = nullptr;

// The port's trace on standard error as the console's own lines; everything else as Qt would.
void showTraceOrPassOn(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && std::strcmp(context.category, ComPort::TraceCategory) == 0)
        complain(message);
    else
        qtHandler(type, context, message);
}

// Qt's rules for every category, but the trace on whatever QT_LOGGING_RULES says: --verbose
// asked for it. Qt calls this for the categories there are before it says which filter was in
// place; those are not the trace's, which Qt makes at its first use.
void traceOnOverRules(QLoggingCategory* category)
{
    if (qtFilter)
        qtFilter(category);
    if (std::strcmp(category->categoryName(), ComPort::TraceCategory) == 0)
        category->setEnabled(QtInfoMsg, true);
}

void showPortTrace()
{
    qtHandler = qInstallMessageHandler(showTraceOrPassOn);
    qtFilter = QLoggingCategory::installFilter(traceOnOverRules);
}

} // namespace

ConsoleSave::ConsoleSave(QObject* parent) : QObject(parent)
{
    port_.setReportsOpenFailures(false); // said here, on the line with the error's words
    connect(&timer_, &ArmingTimer::tick, this, &ConsoleSave::onTick);
    connect(&port_, &ComPort::triggerAvail, this, [this](quint16 count) {
        heard_ = true;
        guarded([this, count] { controller_.ComPort1TriggerAvail(count); });
    });
    // Nothing is queued before the save tick, and the console says itself, from its drain,
    // what became of the save: the port's word on the bytes is not the console's to say again.
    connect(&port_, &ComPort::deviceLost, this, &ConsoleSave::onDeviceLost);
    connect(&interrupts_, &Interrupts::interrupted, this, &ConsoleSave::onInterrupted);
}

int ConsoleSave::run(const QStringList& arguments, bool argumentsAreText)
{
    const ConsoleOptions options = ConsoleOptions::parse(arguments);
    switch (options.action) {
    case ConsoleOptions::Action::Help:
        std::fputs(ConsoleTexts::help().toLocal8Bit().constData(), stdout);
        return Done;
    case ConsoleOptions::Action::Version:
        std::fputs(ConsoleTexts::version().toLocal8Bit().constData(), stdout);
        return Done;
    case ConsoleOptions::Action::UsageError:
        std::fputs(ConsoleTexts::usageError(options.error).toLocal8Bit().constData(), stderr);
        return Refused;
    case ConsoleOptions::Action::Save:
        break;
    }
    if (options.verbose)
        showPortTrace();
    // Options are ASCII words: of a command line that parses, only the port's name can be what
    // was no UTF-8.
    return save(options.port, argumentsAreText, options.yes);
}

int ConsoleSave::save(const QString& port, bool portIsText, bool confirmed)
{
    // The device is resolved once, shown, and then opened as shown: a link re-pointed while
    // the question waits does not change what is opened.
    const PortPlatform::PortName named =
        port.isEmpty() ? PortPlatform::portName(ZoltaController::UpsPort)
                       : PortPlatform::PortName{port, {}, QStringLiteral("--port"), portIsText};
    const QString device = PortPlatform::resolveDevice(named.device);
    // "/dev/ttyUSB0"; "pts/3, which is /dev/pts/3," where a sentence goes on after it.
    const QString shown = PortPlatform::shownDevice(named.device, device);
    const QString shownInSentence = named.device == device ? shown : shown + u',';
    // The terminal this runs in is never the port: made raw at 4800 baud, it would take the
    // commands meant for the UPS. Refused before anything touches it.
    if (const QStringList roles = OwnTerminal::roles(device); !roles.isEmpty()) {
        const EBadId failure("it is the terminal this program runs in (its " +
                                 FileNames::inWords(roles).toStdString() + ")",
                             ENOTTY);
        complain(ZoltaTexts::CannotInitialize + QStringLiteral(": ") +
                 QString::fromLocal8Bit(PortPlatform::openFailureText(ZoltaController::UpsPort,
                                                                      named, device, failure)));
        return Failed;
    }
    if (!named.passedOver.isEmpty())
        complain(PortChoice::passedOverLine(
            device, named.passedOver, QStringLiteral("Use --port to choose another device.")));

    port_.useDevice({device, {}, named.setBy, named.isText});

    if (!confirmed) {
        if (!Question::canAsk()) {
            complain(QStringLiteral("standard input is no terminal to ask on; add --yes to switch "
                                    "the UPS on %1 without asking. Nothing was sent.")
                         .arg(shownInSentence));
            return Refused;
        }
        // What can be known without opening the device is known before anything is asked; the
        // opening checks it all again. Nothing is held while the question waits.
        const std::string unusable = port_.checkBeforeOpening(ZoltaController::UpsPort);
        if (stage_ == Stage::Done)
            return status_; // interrupted while it looked, and said so
        if (!unusable.empty()) {
            complain(ZoltaTexts::CannotInitialize + QStringLiteral(": ") +
                     QString::fromLocal8Bit(unusable));
            return Failed;
        }
        const Question::Answer answer =
            Question::ask(QStringLiteral("Switch the UPS on %1 to dry-contact signalling? [y/N] ")
                              .arg(shownInSentence),
                          interrupts_);
        if (answer == Question::Answer::Interrupted) {
            complain(QStringLiteral("interrupted: nothing was sent."));
            return Interrupted;
        }
        if (answer == Question::Answer::No) {
            complain(QStringLiteral("not confirmed: nothing was sent."));
            return Refused;
        }
    } else {
        say(QStringLiteral("Switching the UPS on %1 to dry-contact signalling.")
                .arg(shownInSentence));
    }

    controller_.FormCreate();
    if (!guarded([this] { controller_.LMDButton1Click(); }) || !controller_.connected())
        return status_ == Done ? Failed : status_;
    say(QStringLiteral("Connected; checking the link."));
    return QCoreApplication::exec();
}

void ConsoleSave::onTick()
{
    switch (stage_) {
    case Stage::Checking:
        if (!guarded([this] { controller_.Timer1Timer(); }))
            return;
        if (!saveEnabled_) {
            finish(Failed); // the failed check has been said
            return;
        }
        say(heard_ ? QStringLiteral("Link check passed: the UPS answered.")
                   : QStringLiteral("Link check passed; nothing heard from the UPS yet: check the "
                                    "cable and that the UPS is on."));
        stage_ = Stage::Saving;
        guarded([this] { controller_.LMDButton2Click(); });
        return;
    case Stage::Saving: {
        const char* advice =
            port_.isOpen() ? nullptr
                           : "The device went away before the save: nothing was sent. Check the "
                             "cable, then run this again.";
        sending_ = true;
        if (!guarded([this] { controller_.Timer1Timer(); }, advice))
            return;
        // The lines go out whole before the port is closed; an interrupt meanwhile waits.
        const int boundMs = port_.sendingBoundMs();
        if (!port_.drain(boundMs)) {
            complain(port_.isOpen() ? heldBack(port_.givenUp(), boundMs)
                                    : QStringLiteral("the device went away while the save was "
                                                     "being sent; it may not have reached the "
                                                     "UPS. Check the cable, then run this again."));
            finish(Failed);
            return;
        }
        port_.setOpen(false); // drained: nothing is waited for, nothing taken back
        say(QStringLiteral(
            "Saved. To finish: turn the UPS off, unplug its power cord for about 5 seconds, plug "
            "it in again and turn the UPS on; it then signals through its dry contacts."));
        finish(Done);
        return;
    }
    case Stage::Done:
        return;
    }
}

QString ConsoleSave::heldBack(const ComPort::GivenUp& givenUp, int boundMs)
{
    const int seconds = (boundMs + 500) / 1000;
    // Only bytes the port never handed to the device are known not to have gone out.
    if (givenUp.neverHandedOver >= givenUp.queued)
        return QStringLiteral("the save did not leave the port: the line held it back for %1 "
                              "seconds, so nothing was sent. Check the cable and that the UPS "
                              "is on, then run this again.")
            .arg(seconds);
    return QStringLiteral("the save did not leave the port whole: the line held its last %1 "
                          "bytes back for %2 seconds, so it may be incomplete. Check the cable "
                          "and that the UPS is on, then run this again.")
        .arg(givenUp.notSent)
        .arg(seconds);
}

void ConsoleSave::onDeviceLost()
{
    // Once the save tick has run, the wait for the lines to go out says what became of them.
    if (stage_ == Stage::Done || sending_)
        return;
    complain(QStringLiteral("the device went away: nothing was sent. Check the cable, then run "
                            "this again."));
    finish(Failed);
}

void ConsoleSave::onInterrupted()
{
    if (stage_ == Stage::Done)
        return;
    // Between ticks: the save tick has not run, so nothing has been sent.
    complain(QStringLiteral("interrupted: nothing was sent."));
    finish(Interrupted);
}

void ConsoleSave::finish(int status)
{
    if (stage_ == Stage::Done)
        return;
    stage_ = Stage::Done;
    status_ = status;
    timer_.setEnabled(false);
    port_.setOpen(false); // the device is free at once
    QCoreApplication::exit(status);
}

template <typename Handler> bool ConsoleSave::guarded(Handler&& handler, const char* advice)
{
    QString message;
    try {
        handler();
        return stage_ != Stage::Done;
    } catch (const EAbort&) {
        finish(Failed);
        return false;
    } catch (const std::exception& failure) {
        message = exceptionText(QString::fromLocal8Bit(failure.what()));
    } catch (...) {
        message = QStringLiteral("Unknown failure.");
    }
    if (advice)
        message += u' ' + QString::fromLatin1(advice);
    complain(message);
    finish(Failed);
    return false;
}

void ConsoleSave::setStatusText(const QString& text)
{
    // The window's words for a save's outcome and for a lost device: here each of those is
    // said once, in its own line, with the console's advice.
    for (const QString* ownWords : {&ZoltaTexts::Saved, &ZoltaTexts::NothingSent,
                                    &ZoltaTexts::MaybeIncomplete, &ZoltaTexts::DeviceLost}) {
        if (text == *ownWords)
            return;
    }
    const QString line = text.trimmed();
    if (line.isEmpty())
        return;
    if (text == ZoltaTexts::CommunicationError)
        complain(line);
    else
        say(line);
}

void ConsoleSave::showErrorBox(const QString& message)
{
    // A failed opening comes with its reason: both on one line.
    const QString reason = QString::fromLocal8Bit(port_.openFailure());
    complain(reason.isEmpty() || message != ZoltaTexts::CannotInitialize
                 ? message
                 : message + QStringLiteral(": ") + reason);
    finish(Failed);
}
