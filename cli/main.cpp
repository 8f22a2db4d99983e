#include "ConsoleSave.h"
#include "FileNames.h"
#include "StandardStreams.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    StandardStreams::secure();
    QCoreApplication application(argc, argv);
#ifdef Q_OS_WIN
    const QStringList arguments = QCoreApplication::arguments();
#else
    // As bytes, kept whole: a device's name need not be UTF-8.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << FileNames::fromBytes(argv[i]);
#endif
    ConsoleSave save;
    return save.run(arguments);
}
