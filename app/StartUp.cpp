// What start-up settles before the window exists. It reads the environment and sets only Qt's
// own choices for this process.

#include "StartUp.h"

#include <QApplication>
#include <QIcon>

namespace StartUp {

namespace {

// Decides from the environment and arguments whether a window can be shown and which platform Qt
// should use, then passes the choices to Qt. The two deciding functions only read what they are
// given, and an empty result means there is nothing to report or to override. prepareToolkit must
// run before the application object exists, identifyApplication after it. A variable set to an
// empty string counts as unset throughout.
[[maybe_unused]] bool isSet(const QProcessEnvironment& environment, const QString& name)
{
    return !environment.value(name).isEmpty();
}

// Qt takes "-platform NAME", also written "--platform NAME", before the environment.
[[maybe_unused]] bool platformOnCommandLine(const QStringList& arguments)
{
    // Skips the program's name and needs a value after the option: a trailing "-platform" does not
    // count.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QStringLiteral("-platform") ||
            arguments.at(i) == QStringLiteral("--platform"))
            return true;
    }
    return false;
}

} // namespace

QString noDisplayMessage(const QProcessEnvironment& environment, const QStringList& arguments)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // One of these four is enough to let start-up go on.
    if (!platformOnCommandLine(arguments) &&
        !isSet(environment, QStringLiteral("QT_QPA_PLATFORM")) &&
        !isSet(environment, QStringLiteral("DISPLAY")) &&
        !isSet(environment, QStringLiteral("WAYLAND_DISPLAY")))
        return QStringLiteral("SetZolta2Dry: there is no display to show the window on "
                              "(neither DISPLAY nor WAYLAND_DISPLAY is set). To switch the UPS "
                              "from this terminal, run setzolta2dry-cli; to try the window "
                              "without a display, run ./scripts/run --demo in its source folder.");
#else
    Q_UNUSED(environment);
    Q_UNUSED(arguments);
#endif
    return {};
}

QByteArray preferredPlatform(const QProcessEnvironment& environment)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // An empty answer makes prepareToolkit leave the user's variable untouched.
    if (isSet(environment, QStringLiteral("QT_QPA_PLATFORM")))
        return {};
    const bool x11 = isSet(environment, QStringLiteral("DISPLAY"));
    const bool wayland = isSet(environment, QStringLiteral("WAYLAND_DISPLAY"));
    // Qt tries the names in order.
    if (x11 && wayland)
        return "xcb;wayland"; // Wayland still, should the X server not answer
    if (x11)
        return "xcb";
    if (wayland)
        return "wayland";
#else
    Q_UNUSED(environment);
#endif
    return {};
}

void prepareToolkit()
{
    const QByteArray platform = preferredPlatform(QProcessEnvironment::systemEnvironment());
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
    // Qt takes this policy only before the application object is created. A factor of 1.25 becomes
    // 1, and 1.5 becomes 2.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::Round);
}

void identifyApplication()
{
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/setzolta2dry.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.setzolta2dry.SetZolta2Dry"));
}

} // namespace StartUp
