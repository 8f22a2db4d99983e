#include "ConsoleSave.h"
#include "StandardStreams.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    StandardStreams::secure();
    QCoreApplication application(argc, argv);
    ConsoleSave save;
    return save.run(QCoreApplication::arguments());
}
