#pragma once

// The console program's command line, and the texts of its help, version and usage errors.

#include <QString>
#include <QStringList>

// The console program's command line, GNU style: --port=DEVICE (or -p DEVICE), --yes (-y),
// --verbose (-v), --help (-h) and --version.
struct ConsoleOptions {
    enum class Action { Save, Help, Version, UsageError };

    Action action = Action::Save;
    QString port; // empty: port 1 by the same rule as the window; never blank
    bool yes = false;
    bool verbose = false; // a line on standard error for each thing that happens on the line
    QString error;        // for UsageError: what was wrong, without the program's name

    static ConsoleOptions parse(const QStringList& arguments);
};

namespace ConsoleTexts {
inline const QString Program = QStringLiteral("setzolta2dry-cli");
QString help();
QString version();
// The two lines after a usage error.
QString usageError(const QString& error);
} // namespace ConsoleTexts
