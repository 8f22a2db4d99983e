// The console program: its arguments as the system gave them, handed to the console's run.

#include "ConsoleSave.h"
#include "FileNames.h"
#include "Interrupts.h"
#include "StandardStreams.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    StandardStreams::secure();
    Interrupts::catchFromTheStart();
    QCoreApplication application(argc, argv);
#ifdef Q_OS_WIN
    const QStringList arguments = QCoreApplication::arguments();
    const bool argumentsAreText = true;
#else
    // Read here rather than by Qt, which turns bytes that are no UTF-8 into U+FFFD: a port's
    // name given in such bytes is refused, showing them.
    QStringList arguments;
    bool argumentsAreText = true;
    for (int i = 0; i < argc; ++i) {
        bool isText = true;
        arguments << FileNames::fromSystem(argv[i], &isText);
        argumentsAreText &= isText || i == 0; // the program's own path names no port
    }
#endif
    try {
        ConsoleSave save;
        return save.run(arguments, argumentsAreText);
    } catch (const std::exception& failure) {
        // What the run needs could not be had (its interrupts' wake-up): nothing was opened.
        std::fprintf(stderr, "setzolta2dry-cli: cannot start: %s. Nothing was sent.\n",
                     failure.what());
        return ConsoleSave::Failed;
    }
}
