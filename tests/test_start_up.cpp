// What start-up settles before the window exists, for each kind of desktop session.

#include "StartUp.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QTest>

// Feeds made-up environments and command lines to the start-up decisions and compares the platform
// they prefer and whether they report a missing display. The session under test is passed in as
// values, so the desktop running the tests does not decide the outcome. A separate check ties the
// application's desktop file name to an entry in the packaging directory.
class StartUpTest : public QObject {
    Q_OBJECT

private slots:
    void platformAndDisplay_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("platform");
        QTest::addColumn<bool>("noDisplay");
        const QStringList none{"SetZolta2Dry"};
        QTest::newRow("X11 session")
            << QStringList{"DISPLAY=:0"} << none << QByteArray("xcb") << false;
        // Order matters in this list: Qt tries the platforms from left to right, so xcb comes
        // first and wayland is the fallback.
        QTest::newRow("Wayland with XWayland")
            << QStringList{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"} << none
            << QByteArray("xcb;wayland") << false;
        QTest::newRow("Wayland alone")
            << QStringList{"WAYLAND_DISPLAY=wayland-0"} << none << QByteArray("wayland") << false;
        // An empty platform means no preference is expressed, so QT_QPA_PLATFORM stands even
        // though DISPLAY would otherwise give xcb.
        QTest::newRow("the user's choice") << QStringList{"QT_QPA_PLATFORM=wayland", "DISPLAY=:0"}
                                           << none << QByteArray() << false;
        QTest::newRow("the user's choice, no display")
            << QStringList{"QT_QPA_PLATFORM=offscreen"} << none << QByteArray() << false;
        QTest::newRow("ssh shell") << QStringList{} << none << QByteArray() << true;
        QTest::newRow("ssh shell, Qt's platform option")
            << QStringList{} << QStringList{"SetZolta2Dry", "-platform", "offscreen"}
            << QByteArray() << false;
        QTest::newRow("ssh shell, the option written with two dashes")
            << QStringList{} << QStringList{"SetZolta2Dry", "--platform", "offscreen"}
            << QByteArray() << false;
        // A trailing -platform names nothing to run on, so the message is still expected.
        QTest::newRow("ssh shell, the option without its value")
            << QStringList{} << QStringList{"SetZolta2Dry", "-platform"} << QByteArray() << true;
        // Variables that are set but empty must count as absent.
        QTest::newRow("empty variables")
            << QStringList{"DISPLAY=", "WAYLAND_DISPLAY="} << none << QByteArray() << true;
    }
    void platformAndDisplay()
    {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, platform);
        QFETCH(bool, noDisplay);
        // Starts out empty, inheriting nothing from the test process.
        QProcessEnvironment env;
        // Splits at the first equals sign: "DISPLAY=:0" gives DISPLAY and ":0", while "DISPLAY="
        // inserts an empty value.
        for (const QString& assignment : environment)
            env.insert(assignment.section(u'=', 0, 0), assignment.section(u'=', 1));
        QCOMPARE(StartUp::preferredPlatform(env), platform);
        const QString message = StartUp::noDisplayMessage(env, arguments);
        QCOMPARE(!message.isEmpty(), noDisplay);
        if (noDisplay) {
            QVERIFY(message.contains(QStringLiteral("run setzolta2dry-cli;")));
            QVERIFY(message.contains(QStringLiteral("./scripts/run --demo")));
        }
    }

    void theDesktopKnowsTheProgramByItsEntry()
    {
        StartUp::identifyApplication();
        // Read only after identifyApplication, which has to set the name; the suffix is added
        // here.
        const QString entry = QStringLiteral(ZOLTA_PACKAGING_DIR "/") +
                              QGuiApplication::desktopFileName() + QStringLiteral(".desktop");
        QVERIFY2(QFileInfo::exists(entry), qPrintable(entry));
    }
};

QTEST_MAIN(StartUpTest)
#include "test_start_up.moc"
