#include "UnitZolta2Dry.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    // The window is laid out in device pixels; keep Qt from scaling it.
    if (!qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");

    QApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/icons/setzolta2dry.png")));
    TFormZolta2Dry window;
    window.show();
    return application.exec();
}
