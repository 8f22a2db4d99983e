// The window's program: start-up, the window, and its end on Close or on SIGTERM, SIGHUP,
// SIGINT and the other signals Interrupts catches, each of which lets the port and its lock
// file go.

#include "Interrupts.h"
#include "StandardStreams.h"
#include "StartUp.h"
#include "UnitZolta2Dry.h"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <optional>

int main(int argc, char* argv[])
{
    StandardStreams::secure();
    Interrupts::catchFromTheStart();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString noDisplay =
        StartUp::noDisplayMessage(QProcessEnvironment::systemEnvironment(), arguments);
    if (!noDisplay.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplay));
        return 1;
    }
    StartUp::prepareToolkit();
    QApplication application(argc, argv);
    StartUp::identifyApplication();
    TFormZolta2Dry window;
    // A logout, a closed terminal or Ctrl-C ends the program as Close does: the port is closed
    // and its lock file removed, even from inside a box or a Connect under way.
    std::optional<Interrupts> interrupts;
    try {
        interrupts.emplace();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "SetZolta2Dry: cannot start: %s.\n", failure.what());
        return 1;
    }
    QObject::connect(&*interrupts, &Interrupts::interrupted, &window, [&window] {
        window.close();
        QApplication::quit();
    });
    window.show();
    return application.exec();
}
