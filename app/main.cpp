#include "StandardStreams.h"
#include "StartUp.h"
#include "UnitZolta2Dry.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    StandardStreams::secure();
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
    window.show();
    return application.exec();
}
