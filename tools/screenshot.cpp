// Saves a picture of the whole X screen (or of one window, by id) to a PNG file:
//   zolta-screenshot OUT.png [WINDOW-ID]
// Used by the demo and for the README's screenshot; it needs a running X display.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char* argv[])
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: zolta-screenshot OUT.png [WINDOW-ID]\n");
        return 2;
    }
    const WId window = arguments.size() > 2 ? arguments.at(2).toULongLong(nullptr, 0) : 0;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(window).save(arguments.at(1), "PNG")) {
        std::fprintf(stderr, "zolta-screenshot: could not grab or save the picture\n");
        return 1;
    }
    return 0;
}
