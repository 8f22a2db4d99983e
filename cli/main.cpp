#include "ConsoleSave.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    ConsoleSave save;
    return save.run(QCoreApplication::arguments());
}
