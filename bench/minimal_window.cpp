// The floor for the start-up and idle figures: an empty Qt Widgets window of the same size.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    if (!qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.setFixedSize(526, 363);
    window.show();
    return application.exec();
}
