#pragma once

// What the program settles before the window exists: whether there is a display to show it
// on, which of the desktop's window systems shows it, how it scales on dense screens, and
// how the desktop knows it.

#include <QProcessEnvironment>
#include <QString>

namespace StartUp {

// Where the window would have nowhere to go (no platform chosen by the user, in the
// environment or with Qt's -platform option, and neither an X nor a Wayland display), the line
// that says so; otherwise empty.
QString noDisplayMessage(const QProcessEnvironment& environment, const QStringList& arguments);

// The platform to ask Qt for, when the user has not chosen one: X11 (XWayland in a Wayland
// session) first, since Qt's own Wayland window frame has minimise and maximise buttons that
// this fixed window must not have; Wayland where there is no X server. Empty: leave it to Qt.
QByteArray preferredPlatform(const QProcessEnvironment& environment);

// Before the application object: the preferred platform, and scaling by whole factors only,
// so the fixed layout is exact at 96 dpi and twice the size, still crisp, at 192 dpi. The
// user's own QT_* settings still win.
void prepareToolkit();

// After the application object: the icon, and the desktop entry's id, which a Wayland dock
// uses to show the program's name and icon.
void identifyApplication();

} // namespace StartUp
