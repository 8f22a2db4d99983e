// The console program's command line: every spelling a GNU tool accepts, and each mistake
// refused with the words that go after the program's name.

#include "ConsoleOptions.h"

#include <QTest>

using Action = ConsoleOptions::Action;
// Lets QVariant hold the enum, which the test table needs: addColumn stores each expected action
// that way and QFETCH reads it back by type.
Q_DECLARE_METATYPE(ConsoleOptions::Action)

class ConsoleOptionsTest : public QObject {
    Q_OBJECT

private slots:
    void eachSpellingMeansOneThing_data()
    {
        // Each row must stream its values in this order and with these types: arguments, action,
        // port, yes, error.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("error");
        // Serves as both the absent device and the absent error. In the first row it means that
        // parse leaves the port empty rather than filling in a default.
        const QString none;
        QTest::newRow("nothing: port 1, asked")
            << QStringList{} << Action::Save << none << false << none;
        QTest::newRow("--port=DEVICE --yes") << QStringList{"--port=/dev/ttyUSB1", "--yes"}
                                             << Action::Save << "/dev/ttyUSB1" << true << none;
        QTest::newRow("--port DEVICE")
            << QStringList{"--port", "ttyUSB1"} << Action::Save << "ttyUSB1" << false << none;
        QTest::newRow("-p DEVICE -y")
            << QStringList{"-p", "COM3", "-y"} << Action::Save << "COM3" << true << none;
        // Only the last letter of a group can take a value, so p is followed by its device as a
        // separate argument.
        QTest::newRow("-yp DEVICE, short options together")
            << QStringList{"-yp", "/dev/ttyS1"} << Action::Save << "/dev/ttyS1" << true << none;
        // The false for yes is not an expectation here: the test compares port and yes only when
        // the action is Save.
        QTest::newRow("--help wins over the rest")
            << QStringList{"--yes", "--help"} << Action::Help << none << false << none;
        QTest::newRow("--version")
            << QStringList{"--version"} << Action::Version << none << false << none;
        QTest::newRow("an unknown option") << QStringList{"--force"} << Action::UsageError << none
                                           << false << "Unknown option 'force'.";
        QTest::newRow("--port without a device")
            << QStringList{"--port"} << Action::UsageError << none << false
            << "Missing value after '--port'.";
        // The equals sign supplies a value, though an empty one, so this gets a different message
        // from an option with nothing after it.
        QTest::newRow("--port with an empty device") << QStringList{"--port="} << Action::UsageError
                                                     << none << false << "--port needs a device";
        QTest::newRow("--port with a blank device")
            << QStringList{"-y", "--port", " \t"} << Action::UsageError << none << false
            << "--port needs a device";
        // The short and long spellings count as one option, and the second is refused instead of
        // replacing the first.
        QTest::newRow("two ports")
            << QStringList{"-p", "ttyS0", "--port=ttyS1"} << Action::UsageError << none << false
            << "--port given more than once";
        QTest::newRow("a device without --port")
            << QStringList{"/dev/ttyUSB0"} << Action::UsageError << none << false
            << "unexpected argument '/dev/ttyUSB0'";
    }
    void eachSpellingMeansOneThing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(QString, port);
        QFETCH(bool, yes);
        QFETCH(QString, error);
        // The program's name goes first, as in argv, so the row's own arguments start at the
        // second element.
        const ConsoleOptions options =
            ConsoleOptions::parse(QStringList{QStringLiteral("setzolta2dry-cli")} + arguments);
        QCOMPARE(options.action, action);
        QCOMPARE(options.error, error);
        // A port or yes read before help, version or a mistake was met has no agreed value, so
        // neither is checked for those actions.
        if (action == Action::Save) {
            QCOMPARE(options.port, port);
            QCOMPARE(options.yes, yes);
        }
    }
};

// No application object is created, so parse has to work on the list it is given.
QTEST_APPLESS_MAIN(ConsoleOptionsTest)
#include "test_console_options.moc"
