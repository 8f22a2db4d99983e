// The console's command line parsed, and its help, version and usage texts. Nothing is opened
// here.

#include "ConsoleOptions.h"

#include "FileNames.h"

#include <QCommandLineParser>

// Turns the argument list into one ConsoleOptions value and builds the texts shown for help,
// version and usage errors. Checks run in a fixed order and the first that applies decides the
// action: parser errors, help, version, stray arguments, then the port. A result that passes them
// all keeps its default action, Save. Nothing is printed and the program is not ended here; the
// caller acts on the returned action.
ConsoleOptions ConsoleOptions::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Short options may be run together: -yv is -y -v, and -pttyS0 gives -p the value ttyS0. A
    // long name after a single dash is therefore misread: -port means -p with the value "ort".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // The value name is what makes this option take a value; the others have none and are plain
    // flags.
    const QCommandLineOption port(QStringList{QStringLiteral("p"), QStringLiteral("port")},
                                  QString(), QStringLiteral("DEVICE"));
    const QCommandLineOption yes(QStringList{QStringLiteral("y"), QStringLiteral("yes")});
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({port, yes, verbose, help, version});

    ConsoleOptions options;
    auto usageError = [&options](const QString& error) {
        options.action = Action::UsageError;
        options.error = error;
        return options;
    };
    // parse() reports failure through its result, where process() would print and exit by itself.
    // An unknown option fails here even beside --help.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        options.action = Action::Help;
        return options;
    }
    if (parser.isSet(version)) {
        options.action = Action::Version;
        return options;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'")
                              .arg(parser.positionalArguments().constFirst()));
    // value() alone would silently take the last of several devices.
    if (parser.values(port).size() > 1)
        return usageError(QStringLiteral("--port given more than once"));
    options.port = parser.value(port);
    // An empty port means the default one, so a blank --port= must be refused or it would quietly
    // select port 1. Trimming is for this test only; the name is kept as typed.
    if (parser.isSet(port) && options.port.trimmed().isEmpty())
        return usageError(QStringLiteral("--port needs a device"));
    options.yes = parser.isSet(yes);
    options.verbose = parser.isSet(verbose);
    return options;
}

namespace ConsoleTexts {

QString help()
{
    return QStringLiteral(
               "Usage: %1 [OPTION]...\n"
               "Switch the Vantrel Zolta UPS on serial port 1 from RS-232 to dry-contact\n"
               "signalling: after a link check, send the two command lines that store the\n"
               "setting. Asks before it sends anything (only y or yes goes on, in any case).\n"
               "\n"
               "  -p, --port=DEVICE  use DEVICE instead of port 1: a path, a name under /dev,\n"
               "                       or COMn on Windows\n"
               "  -y, --yes          do not ask; needed when standard input is no terminal\n"
               "  -v, --verbose      on standard error, a line with the time for each thing\n"
               "                       on the line: opening, bytes received and sent, close\n"
               "  -h, --help         display this help and exit\n"
               "      --version      output version information and exit\n"
               "\n"
               "Port 1 is $ZOLTA_COM1 when set and not blank, else the one USB serial adapter\n"
               "(/dev/ttyUSB*), else /dev/ttyS0. On Windows it is the one USB serial adapter,\n"
               "else COM1.\n"
               "\n"
               "Exit status:\n"
               "  0    saved: power the UPS off and on to use dry-contact signalling\n"
               "  1    the port could not be opened, or the save could not be sent\n"
               "  2    usage error, or not confirmed: nothing was sent\n"
               "  130  interrupted: nothing was sent\n")
        .arg(Program);
}

QString version()
{
    return QStringLiteral("%1 (SetZolta2Dry) %2\n").arg(Program, QStringLiteral(ZOLTA_VERSION));
}

// Both values go in with one arg() call, so a "%1" inside the typed text stays as it is.
QString usageError(const QString& error)
{
    // The error quotes what was typed, which is shown escaped as a device's name is.
    return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
        .arg(Program, FileNames::shown(error));
}

} // namespace ConsoleTexts
