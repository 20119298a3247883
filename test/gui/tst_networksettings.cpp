// The network page: proxy choices as stored and shown again, and the bandwidth limits.

#include "configfile.h"
#include "networksettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

namespace {

// Clicks and edits the child widgets of a NetworkSettings page, then checks what ConfigFile holds
// and what a newly built page shows. Changes are expected to be stored at once, since the page has
// no save step here. init() gives each test row an empty configuration folder of its own, so rows
// do not influence each other. Widgets are looked up by object name, which makes those names part
// of what the page must keep; a wrong name stops at the assertion in builds that have assertions
// enabled.
template <typename T> T *child(QWidget &page, const char *name)
{
    T *widget = page.findChild<T *>(QLatin1String(name));
    Q_ASSERT(widget);
    return widget;
}

// Gives the object name of the first checked button, or an empty string if none is checked, so a
// failed comparison names the wrong button.
QString checkedProxyButton(QWidget &page)
{
    for (const char *name : { "noProxyRadioButton", "systemProxyRadioButton", "manualProxyRadioButton" }) {
        if (child<QRadioButton>(page, name)->isChecked())
            return QLatin1String(name);
    }
    return QString();
}

// Travels through the data table as int, which spares a metatype registration;
// testProxyTransitions() casts it back.
enum Action { None, ClickNoProxy, ClickSystem, ClickManual, ChooseSocks, EditHost };

}

class TestNetworkSettings : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    int _confCount = 0;

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // The counter goes up before use, so the folders are named 1, 2, 3 and so on, and no row sees
    // settings stored by another.
    void init() { QVERIFY(ConfigFile::setConfDir(_dir.filePath(QString::number(++_confCount)))); }

    void testProxyTransitions_data()
    {
        QTest::addColumn<int>("initialType"); // -1: nothing stored
        QTest::addColumn<QString>("initialHost");
        QTest::addColumn<int>("action");
        // The stored numbers, as the rows below pair them: 0 system proxy, 1 SOCKS, 2 no proxy, 3
        // manual proxy.
        QTest::addColumn<int>("storedType");
        QTest::addColumn<QString>("shownButton");
        QTest::addColumn<QString>("shownHost");
        // Whether the action emits proxyApplied, exactly once.
        QTest::addColumn<bool>("applied");

        const QString host = QStringLiteral("proxy.example");
        QTest::newRow("fresh shows system proxy")
            << -1 << QString() << int(None) << 0 << "systemProxyRadioButton" << QString() << false;
        // Nothing is stored at first, so falling back to 2 is a change and gets applied. The later
        // row that starts from 2 ends with the same value and therefore emits nothing.
        QTest::newRow("manual with empty host stores no proxy")
            << -1 << QString() << int(ClickManual) << 2 << "noProxyRadioButton" << QString() << true;
        QTest::newRow("manual to no proxy keeps the manual values")
            << 3 << host << int(ClickNoProxy) << 2 << "noProxyRadioButton" << host << true;
        QTest::newRow("manual to system keeps the manual values")
            << 3 << host << int(ClickSystem) << 0 << "systemProxyRadioButton" << host << true;
        QTest::newRow("socks chosen stores at once")
            << 3 << host << int(ChooseSocks) << 1 << "manualProxyRadioButton" << host << true;
        QTest::newRow("manual back from no proxy restores type")
            << 2 << QString() << int(ClickManual) << 2 << "noProxyRadioButton" << QString() << false;
        QTest::newRow("host edited") << 3 << host << int(EditHost) << 3 << "manualProxyRadioButton"
                                     << "other.example" << true;
        QTest::newRow("same choice again changes nothing")
            << 3 << host << int(ClickManual) << 3 << "manualProxyRadioButton" << host << false;
    }

    void testProxyTransitions()
    {
        QFETCH(int, initialType);
        QFETCH(QString, initialHost);
        QFETCH(int, action);
        QFETCH(int, storedType);
        QFETCH(QString, shownButton);
        QFETCH(QString, shownHost);
        QFETCH(bool, applied);

        if (initialType >= 0) {
            // Stores a full manual proxy first. The calls below then change the type alone, so a
            // row starting from type 2 still has manual values behind it. With -1 the
            // configuration stays empty.
            ConfigFile().setProxyType(3, initialHost.isEmpty() ? QStringLiteral("manual.example") : initialHost, 3128,
                true, QStringLiteral("user"), QStringLiteral("secret"));
            if (initialHost.isEmpty())
                ConfigFile().setProxyType(initialType);
            else if (initialType != 3)
                ConfigFile().setProxyType(initialType);
        }

        {
            // The inner scope destroys this page before the configuration is compared and a second
            // page is built, so the second one can draw on stored values alone.
            NetworkSettings page;
            // Created after the page, so it counts what the action causes and not what happens
            // during construction.
            QSignalSpy appliedSpy(&page, &NetworkSettings::proxyApplied);
            auto *host = child<QLineEdit>(page, "hostLineEdit");
            switch (Action(action)) {
            case None:
                break;
            case ClickNoProxy:
                child<QRadioButton>(page, "noProxyRadioButton")->click();
                break;
            case ClickSystem:
                child<QRadioButton>(page, "systemProxyRadioButton")->click();
                break;
            case ClickManual:
                // Clearing the field from code does not emit editingFinished, so the empty host is
                // first looked at when the button is clicked.
                if (initialType == 2 || initialType < 0)
                    host->clear();
                child<QRadioButton>(page, "manualProxyRadioButton")->click();
                // The red border marks the missing host. The row that starts from type 3 keeps its
                // host and skips this check.
                if (host->text().isEmpty())
                    QCOMPARE(host->styleSheet(), QStringLiteral("border: 1px solid red"));
                break;
            case ChooseSocks:
                child<QComboBox>(page, "typeComboBox")->setCurrentIndex(1);
                break;
            case EditHost:
                host->setText(QStringLiteral("other.example"));
                // setText() does not emit this signal; a user leaving the field would.
                emit host->editingFinished();
                break;
            }
            QCOMPARE(appliedSpy.count(), applied ? 1 : 0);
        }
        QCOMPARE(ConfigFile().proxyType(), storedType);

        // A new page shows what was stored; a manual choice with an empty host turns into
        // "No Proxy" when the page is shown.
        NetworkSettings page;
        page.show();
        QCOMPARE(checkedProxyButton(page), shownButton);
        // Also covers the rows that moved away from the manual proxy: port, user, password and the
        // authentication switch must outlive the change of type.
        if (initialType == 3) {
            QCOMPARE(child<QLineEdit>(page, "hostLineEdit")->text(), shownHost);
            QCOMPARE(child<QSpinBox>(page, "portSpinBox")->value(), 3128);
            QCOMPARE(child<QLineEdit>(page, "userLineEdit")->text(), QStringLiteral("user"));
            QCOMPARE(child<QLineEdit>(page, "passwordLineEdit")->text(), QStringLiteral("secret"));
            QVERIFY(child<QCheckBox>(page, "authRequiredcheckBox")->isChecked());
        }
    }

    // Port 0 lies below the spin box minimum of 1, so it cannot be shown as it is and 8080 appears
    // instead.
    void testPortZeroShows8080()
    {
        ConfigFile().setProxyType(3, QStringLiteral("p.example"), 0);
        NetworkSettings page;
        QCOMPARE(child<QSpinBox>(page, "portSpinBox")->value(), 8080);
    }

    void testBandwidth_data()
    {
        QTest::addColumn<QString>("button");
        // Mode 1 is a fixed limit, -1 automatic and 0 no limit. The 0 in the other column shows
        // that a click for one direction leaves the other alone.
        QTest::addColumn<int>("downloadMode");
        QTest::addColumn<int>("uploadMode");
        QTest::newRow("download limit") << "downloadLimitRadioButton" << 1 << 0;
        QTest::newRow("download automatic") << "autoDownloadLimitRadioButton" << -1 << 0;
        QTest::newRow("upload limit") << "uploadLimitRadioButton" << 0 << 1;
        QTest::newRow("upload automatic") << "autoUploadLimitRadioButton" << 0 << -1;
    }

    void testBandwidth()
    {
        QFETCH(QString, button);
        QFETCH(int, downloadMode);
        QFETCH(int, uploadMode);
        {
            NetworkSettings page;
            page.findChild<QRadioButton *>(button)->click();
        }
        ConfigFile cfg;
        QCOMPARE(cfg.useDownloadLimit(), downloadMode);
        QCOMPARE(cfg.useUploadLimit(), uploadMode);
        NetworkSettings page;
        // The way back: the stored mode has to select the same button on a new page.
        QVERIFY(page.findChild<QRadioButton *>(button)->isChecked());
    }

    void testSpinBoxBounds()
    {
        NetworkSettings page;
        auto *download = child<QSpinBox>(page, "downloadSpinBox");
        auto *upload = child<QSpinBox>(page, "uploadSpinBox");
        QVERIFY(!download->isEnabled());
        child<QRadioButton>(page, "downloadLimitRadioButton")->click();
        QVERIFY(download->isEnabled());
        // The spin boxes clamp before anything is stored: -3 becomes 0 for the download, while 0
        // becomes 1 for the upload, whose minimum is higher.
        download->setValue(-3);
        upload->setValue(0);
        ConfigFile cfg;
        QCOMPARE(cfg.downloadLimit(), 0);
        QCOMPARE(cfg.uploadLimit(), 1);
        upload->setValue(2000000);
        // Read through the same ConfigFile object as before the change, so the getter has to
        // deliver the current value and not one remembered from its construction.
        QCOMPARE(cfg.uploadLimit(), 999999);
        // Port 0 is excluded; 65535 is the highest TCP port.
        QCOMPARE(child<QSpinBox>(page, "portSpinBox")->minimum(), 1);
        QCOMPARE(child<QSpinBox>(page, "portSpinBox")->maximum(), 65535);
    }
};

QTEST_MAIN(TestNetworkSettings)
#include "tst_networksettings.moc"
