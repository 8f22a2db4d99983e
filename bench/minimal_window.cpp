// The floor for the start-up and idle figures: an empty Qt Widgets window of the same size.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    // Scaled as the program is: by whole factors.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::Round);
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.setFixedSize(526, 363);
    window.show();
    return application.exec();
}
