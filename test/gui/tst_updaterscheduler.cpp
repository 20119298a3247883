// The process-wide updater's feed address and the scheduler that drives it. The cases run in
// order: the updater is made once per process, and the first case needs it not to exist yet.

#include "configfile.h"
#include "testserver.h"
#include "testutils.h"
#include "updater.h"
#include "updaterlog.h"
#include "updaterscheduler.h"
#include "velkupdater.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

// The config directory and the server live as long as the test object, because the updater made in
// one case is used again by later ones and keeps asking the same server.
class TestUpdaterScheduler : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    TestServer _server;

    // Stores the interval in milliseconds under the default connection's group. The sync() puts it
    // in the file before a scheduler reads it through its own settings object.
    void setInterval(qint64 ms)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        settings.setValue(ConfigFile().defaultConnection() + QStringLiteral("/updateCheckInterval"), ms);
        settings.sync();
    }

private slots:
    void initTestCase()
    {
        UpdaterLog::install();
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        // Shortens the wait for the first tick to 20 ms. It has to be set before a case creates a
        // scheduler.
        UpdaterScheduler::setFirstCheckDelay(std::chrono::milliseconds(20));
    }
    // The cases compare exact numbers of log lines, so each row starts from an empty log.
    void init() { UpdaterLog::clear(); }

    void unusableAddressMakesNoUpdater_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::newRow("host is a dot") << QByteArray("http://./feed");
        QTest::newRow("not a URL") << QByteArray("http://[broken/feed");
    }
    void unusableAddressMakesNoUpdater()
    {
        QFETCH(QByteArray, address);
        TestUtils::ScopedEnv env("BRELO_UPDATE_URL", address);
        // Every call tries again and says so again.
        QCOMPARE(Updater::instance(), nullptr);
        // Together with the count of two below, this shows that a failure is not remembered: each
        // call looks at the address again and logs again.
        QCOMPARE(Updater::instance(), nullptr);
        QCOMPARE(UpdaterLog::count(QStringLiteral("Not a valid updater URL, will not do update check")), 2);
    }

    void addressFromEnvironmentGetsTheQuery()
    {
        QUrl address = _server.url(QStringLiteral("updates/feed"));
        address.setQuery(QStringLiteral("stale=1&version=0.1"));
        TestUtils::ScopedEnv env("BRELO_UPDATE_URL", address.toEncoded());
        auto *updater = qobject_cast<VelkUpdater *>(Updater::instance());
        QVERIFY(updater);
        QCOMPARE(Updater::instance(), updater);
        QUrl expected = address;
        // QUrl compares the query as text, so the order of the parameters is part of the
        // expectation, not just their values.
        expected.setQuery(QStringLiteral("version=2.7.0.5&platform=stranger&oem=ObriskPro&versionsuffix=git"));
        QCOMPARE(updater->updateUrl(), expected);
        QCOMPARE(updater->downloadState(), int(VelkUpdater::NotChecked));
        QVERIFY(!updater->handleStartup());
    }

    void schedulerOnlyLogs()
    {
        // The parent owns the scheduler and deletes it when the case ends, so its timer cannot
        // tick into a later case and disturb the log counts.
        QObject app;
        auto *scheduler = new UpdaterScheduler(&app);
        // With nothing configured the interval is 36,000,000 ms, which is ten hours.
        QCOMPARE(scheduler->interval(), std::chrono::milliseconds(36000000));
        QVERIFY(QTest::qWaitFor(
            [] { return UpdaterLog::count(QStringLiteral("Skipping update check because of config file")) == 1; },
            10000));
        // This is five times the first delay, enough for a wrongly repeated short timer to show up
        // as a second log line.
        QTest::qWait(100);
        QCOMPARE(UpdaterLog::count(QStringLiteral("Skipping update check because of config file")), 1);
        QCOMPARE(UpdaterLog::count(QStringLiteral("Setting new update check interval")), 0);
        // No check ran, so the feed was never asked.
        QCOMPARE(qobject_cast<VelkUpdater *>(Updater::instance())->downloadState(), int(VelkUpdater::NotChecked));
        QVERIFY(_server.requestLog().isEmpty());
    }

    void changedIntervalIsTakenAtTheNextTick_data()
    {
        QTest::addColumn<qint64>("configured");
        QTest::addColumn<qint64>("used");
        QTest::newRow("longer") << qint64(7200000) << qint64(7200000);
        // One second is raised to the lower limit of 300,000 ms, so a tiny setting cannot make the
        // client ask the server constantly.
        QTest::newRow("below five minutes") << qint64(1000) << qint64(300000);
    }
    void changedIntervalIsTakenAtTheNextTick()
    {
        QFETCH(qint64, configured);
        QFETCH(qint64, used);
        setInterval(36000000);
        QObject app;
        auto *scheduler = new UpdaterScheduler(&app);
        // The first tick must be over before the setting changes. Otherwise it could take the new
        // interval itself and upset the counts below.
        QVERIFY(QTest::qWaitFor([] { return UpdaterLog::count(QStringLiteral("Skipping update check")) == 1; }, 10000));

        setInterval(configured);
        // Calling the slot by name stands in for a timer that would need hours. Within one thread
        // the call is direct, so its effects are there when it returns.
        QVERIFY(QMetaObject::invokeMethod(scheduler, "slotTimerFired"));
        QCOMPARE(scheduler->interval(), std::chrono::milliseconds(used));
        QCOMPARE(UpdaterLog::count(QStringLiteral("Setting new update check interval %1").arg(used)), 1);
        // One line comes from the first tick and one from the tick made by hand: taking a new
        // interval does not replace that tick's check.
        QCOMPARE(UpdaterLog::count(QStringLiteral("Skipping update check because of config file")), 2);
        // An unchanged interval is not announced again.
        QVERIFY(QMetaObject::invokeMethod(scheduler, "slotTimerFired"));
        QCOMPARE(UpdaterLog::count(QStringLiteral("Setting new update check interval")), 1);
    }

    void announcementReachesTheScheduler()
    {
        // The tray hears of a new version through the scheduler, exactly once.
        QVERIFY(_server
                    .control(QStringLiteral("updates"),
                        { { QStringLiteral("feed"),
                            QStringLiteral("<verdaneclient><version>2.9</version></verdaneclient>") } })
                    .isObject());
        QObject app;
        auto *scheduler = new UpdaterScheduler(&app);
        QSignalSpy announcements(scheduler, &UpdaterScheduler::updaterAnnouncement);
        // This is the updater that addressFromEnvironmentGetsTheQuery() made with the loopback
        // server's address. The environment variable is not set here, so the case depends on that
        // one having run first.
        auto *updater = qobject_cast<VelkUpdater *>(Updater::instance());
        updater->backgroundCheckForUpdate();
        QVERIFY(announcements.wait(20000));
        QCOMPARE(announcements[0][0].toString(), QStringLiteral("Update Check"));
        updater->backgroundCheckForUpdate();
        // Time for a second announcement to arrive, since the spy's count would look right if it
        // were read at once.
        QTest::qWait(100);
        QCOMPARE(announcements.count(), 1);
    }
};

QTEST_MAIN(TestUpdaterScheduler)
#include "tst_updaterscheduler.moc"
