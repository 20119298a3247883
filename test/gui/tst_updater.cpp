// The update feed parser, the version numbers, and the notify-only checker against the loopback
// server's feed: what it announces, how often, and what a slow, moved or broken feed does.

#include "passiveupdatenotifier.h"
#include "testserver.h"
#include "testutils.h"
#include "updateinfo.h"
#include "updater.h"
#include "updaterlog.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

namespace {

QString feed(const QString &version, const QString &web = QStringLiteral("https://example.invalid/new"))
{
    return QStringLiteral("<?xml version=\"1.0\"?><verdaneclient><version>%1</version>"
                          "<versionstring>Obrisk %1</versionstring><web>%2</web></verdaneclient>")
        .arg(version, web);
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

}

class TestUpdater : public QObject {
    Q_OBJECT

    TestServer _server;

    QJsonArray feedRequests()
    {
        QJsonArray found;
        const QJsonArray log = _server.requestLog();
        for (const QJsonValue &entry : log) {
            if (entry[QStringLiteral("path")].toString().startsWith(QLatin1String("/updates/")))
                found.append(entry);
        }
        return found;
    }

    void setFeed(const QString &text)
    {
        QVERIFY(_server.control(QStringLiteral("updates"), { { QStringLiteral("feed"), text } }).isObject());
    }

    QUrl feedUrl(const QString &path = QStringLiteral("updates/feed"))
    {
        QUrl url = _server.url(path);
        url.setQuery(Updater::getQueryParams());
        return url;
    }

    // Runs one check through the scheduler's entry point and waits until it has settled.
    static bool settle(PassiveUpdateNotifier &notifier)
    {
        notifier.backgroundCheckForUpdate();
        return QTest::qWaitFor([&] { return notifier.downloadState() != VelkUpdater::CheckRunning; }, 20000);
    }

private slots:
    void initTestCase()
    {
        UpdaterLog::install();
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
    }
    void init()
    {
        UpdaterLog::clear();
        QVERIFY(_server.clearFaults());
        QVERIFY(_server.clearLog());
    }

    void feedParsing_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("fields"); // version, versionString, web, downloadUrl
        QTest::addColumn<QString>("logged");

        const QStringList none { QString(), QString(), QString(), QString() };
        QTest::newRow("all members") << "<?xml version=\"1.0\"?>\n<verdaneclient><version>2.8.0.1</version>"
                                        "<versionstring>Obrisk 2.8</versionstring><web>https://w.example/</web>"
                                        "<downloadurl>https://d.example/setup.exe</downloadurl></verdaneclient>"
                                     << true
                                     << QStringList { "2.8.0.1", "Obrisk 2.8", "https://w.example/",
                                            "https://d.example/setup.exe" }
                                     << QString();
        QTest::newRow("only a version") << "<verdaneclient><version>2.8</version></verdaneclient>" << true
                                        << QStringList { "2.8", QString(), QString(), QString() } << QString();
        QTest::newRow("no members") << "<verdaneclient/>" << true << none << QString();
        QTest::newRow("empty text") << QString() << false << none << QString();
        QTest::newRow("malformed") << "<verdaneclient><version>2.8</verdaneclient>" << false << none << " at 1,";
        QTest::newRow("other root") << "<client><version>2.8</version></client>" << false << none
                                    << "Expected 'verdaneclient', got 'client'.";
        QTest::newRow("root in another case") << "<VerdaneClient><version>2.8</version></VerdaneClient>" << false
                                              << none << "Expected 'verdaneclient', got 'VerdaneClient'.";
        QTest::newRow("version one level too deep")
            << "<verdaneclient><release><version>2.8</version></release><web>w</web></verdaneclient>" << true
            << QStringList { QString(), QString(), "w", QString() } << QString();
        QTest::newRow("last of two wins") << "<verdaneclient><web>first</web><web>second</web></verdaneclient>" << true
                                          << QStringList { QString(), QString(), "second", QString() } << QString();
        QTest::newRow("names are case-sensitive")
            << "<verdaneclient><Version>9.9</Version></verdaneclient>" << true << none << QString();
        QTest::newRow("mixed content keeps nested text")
            << "<verdaneclient><version>2.<b>8</b>.1<!-- c --></version></verdaneclient>" << true
            << QStringList { "2.8.1", QString(), QString(), QString() } << QString();
    }
    void feedParsing()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(QStringList, fields);
        QFETCH(QString, logged);

        bool parsedOk = !ok;
        const UpdateInfo info = UpdateInfo::parseString(xml, &parsedOk);
        QCOMPARE(parsedOk, ok);
        QCOMPARE((QStringList { info.version(), info.versionString(), info.web(), info.downloadUrl() }), fields);
        if (!logged.isEmpty())
            QVERIFY2(UpdaterLog::has(logged), qPrintable(UpdaterLog::all()));

        // The same document from a file gives the same record.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("feed.xml"));
        QVERIFY(TestUtils::writeFile(path, xml.toUtf8()));
        parsedOk = !ok;
        const UpdateInfo fromFile = UpdateInfo::parseFile(path, &parsedOk);
        QCOMPARE(parsedOk, ok);
        QCOMPARE(fromFile.version(), info.version());
        QCOMPARE(fromFile.web(), info.web());
    }

    void feedFileMissing()
    {
        bool ok = true;
        const UpdateInfo info = UpdateInfo::parseFile(QStringLiteral("/nonexistent/feed.xml"), &ok);
        QVERIFY(!ok);
        QVERIFY(info.version().isEmpty());
        QVERIFY(UpdaterLog::has(QStringLiteral("Unable to open file '/nonexistent/feed.xml'")));
    }

    void versionNumbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("newer");

        using H = Updater::Helper;
        QTest::newRow("running version") << "2.7.0.5" << H::currentVersionToInt() << false;
        QTest::newRow("three parts") << "2.7.1" << H::versionToInt(2, 7, 1, 0) << true;
        QTest::newRow("one part") << "3" << H::versionToInt(3, 0, 0, 0) << true;
        QTest::newRow("older with a big build") << "2.6.9.99" << H::versionToInt(2, 6, 9, 99) << false;
        QTest::newRow("older build") << "2.7.0.4" << H::versionToInt(2, 7, 0, 4) << false;
        QTest::newRow("newer build") << "2.7.0.6" << H::versionToInt(2, 7, 0, 6) << true;
        QTest::newRow("empty") << "" << qint64(0) << false;
        QTest::newRow("no leading number") << "v2.8" << qint64(0) << false;
        QTest::newRow("stops at the first bad part") << "2.8x.3" << H::versionToInt(2, 8, 0, 0) << true;
        QTest::newRow("a fifth part is not read") << "2.7.0.5.9" << H::currentVersionToInt() << false;
        QTest::newRow("blanks before a number") << " 2. 8" << H::versionToInt(2, 8, 0, 0) << true;
        QTest::newRow("minor overflows into major") << "0.256" << H::versionToInt(1, 0, 0, 0) << false;
        QTest::newRow("large build") << "2.7.0.2000000000" << H::versionToInt(2, 7, 0, 2000000000) << true;
    }
    void versionNumbers()
    {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        QFETCH(bool, newer);
        QCOMPARE(Updater::Helper::stringVersionToInt(text), expected);
        QCOMPARE(Updater::Helper::currentVersionToInt() < Updater::Helper::stringVersionToInt(text), newer);
    }

    void checkOutcome_data()
    {
        QTest::addColumn<QString>("feedText"); // null: the server has no feed (404)
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("logged");

        QTest::newRow("newer, three parts") << feed("2.7.1") << int(VelkUpdater::NewVersionAnnounced) << QString();
        QTest::newRow("newer major") << feed("3") << int(VelkUpdater::NewVersionAnnounced) << QString();
        QTest::newRow("equal") << feed("2.7.0.5") << int(VelkUpdater::NoUpdateFound) << "Client is on latest version!";
        QTest::newRow("older") << feed("2.6.9.99") << int(VelkUpdater::NoUpdateFound) << "Client is on latest version!";
        QTest::newRow("no version member") << "<verdaneclient><web>https://w/</web></verdaneclient>"
                                           << int(VelkUpdater::NoUpdateFound) << "Client is on latest version!";
        QTest::newRow("not a feed") << "<html><body>moved</body></html>" << int(VelkUpdater::CheckFailed)
                                    << "Could not parse update information.";
        QTest::newRow("no feed at all") << QString() << int(VelkUpdater::CheckFailed)
                                        << "Failed to reach version check url: ";
    }
    void checkOutcome()
    {
        QFETCH(QString, feedText);
        QFETCH(int, state);
        QFETCH(QString, logged);

        if (feedText.isNull())
            QVERIFY(
                _server.control(QStringLiteral("updates"), { { QStringLiteral("feed"), QJsonValue() } }).isObject());
        else
            setFeed(feedText);
        PassiveUpdateNotifier notifier(feedUrl());
        QSignalSpy announced(&notifier, &VelkUpdater::newUpdateAvailable);
        QVERIFY(settle(notifier));
        QCOMPARE(notifier.downloadState(), state);
        if (!logged.isEmpty())
            QVERIFY2(UpdaterLog::has(logged), qPrintable(UpdaterLog::all()));
        const bool isNewer = state == VelkUpdater::NewVersionAnnounced;
        QCOMPARE(announced.count(), isNewer ? 1 : 0);
        if (isNewer) {
            QCOMPARE(announced[0][0].toString(), QStringLiteral("Update Check"));
            QCOMPARE(announced[0][1].toString(), notifier.statusString());
            QVERIFY(notifier.statusString().contains(QLatin1String("<a href='https://example.invalid/new'>")));
        } else if (state == VelkUpdater::CheckFailed) {
            QCOMPARE(notifier.statusString(), QStringLiteral("Could not check for new updates."));
        }

        // The request is the plain feed request: the query the updater builds, and no credentials.
        const QJsonArray requests = feedRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0][QStringLiteral("query")].toString(),
            QStringLiteral("version=2.7.0.5&platform=stranger&oem=ObriskPro&versionsuffix=git"));
        for (const QJsonValue &header : requests[0][QStringLiteral("headers")].toArray())
            QVERIFY(header[0].toString().compare(QLatin1String("Authorization"), Qt::CaseInsensitive) != 0);
    }

    void announcesOnlyOnce()
    {
        setFeed(feed("2.8"));
        PassiveUpdateNotifier notifier(feedUrl());
        QSignalSpy announced(&notifier, &VelkUpdater::newUpdateAvailable);
        QVERIFY(settle(notifier));
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::NewVersionAnnounced));

        // Later ticks neither ask the feed again nor tell the user a second time.
        notifier.backgroundCheckForUpdate();
        notifier.backgroundCheckForUpdate();
        QTest::qWait(50);
        QCOMPARE(announced.count(), 1);
        QCOMPARE(feedRequests().size(), 1);
        QVERIFY(UpdaterLog::has(QStringLiteral("Update is only available through system, skip check.")));
    }

    void failedCheckIsRetried()
    {
        setFeed(feed("2.8"));
        QVERIFY(_server.failRequests(QStringLiteral("GET"), QStringLiteral("^/updates/feed$"), 503));
        PassiveUpdateNotifier notifier(feedUrl());
        QSignalSpy announced(&notifier, &VelkUpdater::newUpdateAvailable);
        QVERIFY(settle(notifier));
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::CheckFailed));
        QCOMPARE(announced.count(), 0);

        QVERIFY(settle(notifier));
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::NewVersionAnnounced));
        QCOMPARE(announced.count(), 1);
        QCOMPARE(feedRequests().size(), 2);
    }

    void watchdogFailsTheCheckButALateAnswerCounts()
    {
        setFeed(feed("2.8"));
        QVERIFY(_server.addFault({ { "method", "GET" }, { "path", "^/updates/feed$" }, { "delay", 1.5 } }));
        PassiveUpdateNotifier notifier(feedUrl());
        notifier.setWatchdogInterval(std::chrono::milliseconds(100));
        QSignalSpy announced(&notifier, &VelkUpdater::newUpdateAvailable);
        QList<int> states;
        connect(&notifier, &VelkUpdater::downloadStateChanged, this, [&] { states.append(notifier.downloadState()); });

        notifier.checkForUpdate();
        QVERIFY(QTest::qWaitFor([&] { return states.contains(VelkUpdater::CheckFailed); }, 10000));
        QCOMPARE(announced.count(), 0);
        QVERIFY(QTest::qWaitFor([&] { return notifier.downloadState() == VelkUpdater::NewVersionAnnounced; }, 20000));
        QCOMPARE(announced.count(), 1);
        QCOMPARE(states.first(), int(VelkUpdater::CheckRunning));
        QCOMPARE(states.last(), int(VelkUpdater::NewVersionAnnounced));
        // The late answer stopped the watchdog: it does not fail the check afterwards.
        QTest::qWait(300);
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::NewVersionAnnounced));
    }

    void twoLateAnswersAnnounceOnce()
    {
        // The watchdog fails a slow check, the next tick asks again, and then both answers come.
        setFeed(feed("2.8"));
        QVERIFY(
            _server.addFault({ { "method", "GET" }, { "path", "^/updates/feed$" }, { "delay", 2.0 }, { "count", 2 } }));
        PassiveUpdateNotifier notifier(feedUrl());
        notifier.setWatchdogInterval(std::chrono::milliseconds(100));
        QSignalSpy announced(&notifier, &VelkUpdater::newUpdateAvailable);
        int announcedStates = 0;
        connect(&notifier, &VelkUpdater::downloadStateChanged, this,
            [&] { announcedStates += notifier.downloadState() == VelkUpdater::NewVersionAnnounced; });

        notifier.checkForUpdate();
        QVERIFY(QTest::qWaitFor([&] { return notifier.downloadState() == VelkUpdater::CheckFailed; }, 10000));
        notifier.backgroundCheckForUpdate();
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::CheckRunning));
        QVERIFY(QTest::qWaitFor([&] { return announcedStates == 2; }, 20000));
        QCOMPARE(announced.count(), 1);
        QCOMPARE(feedRequests().size(), 2);
    }

    void movedFeedIsFollowed()
    {
        setFeed(feed("2.8"));
        QVERIFY(_server.addFault({ { "method", "GET" }, { "path", "^/updates/old$" }, { "status", 301 },
            { "headers", QJsonObject { { "Location", _server.url(QStringLiteral("updates/feed")).toString() } } } }));
        PassiveUpdateNotifier notifier(feedUrl(QStringLiteral("updates/old")));
        QVERIFY(settle(notifier));
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::NewVersionAnnounced));
        const QJsonArray requests = feedRequests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1][QStringLiteral("path")].toString(), QStringLiteral("/updates/feed"));
    }

    void feedTextsCannotBreakTheStatusMarkup()
    {
        setFeed(feed(QStringLiteral("2.8&lt;b&gt;"), QStringLiteral("https://w.example/a'onclick='x")));
        PassiveUpdateNotifier notifier(feedUrl());
        QVERIFY(settle(notifier));
        QCOMPARE(notifier.downloadState(), int(VelkUpdater::NewVersionAnnounced));
        const QString status = notifier.statusString();
        QVERIFY2(status.contains(QLatin1String("href='https://w.example/a&#39;onclick=&#39;x'")), qPrintable(status));
        QVERIFY2(status.contains(QLatin1String("2.8&lt;b&gt;")), qPrintable(status));
    }

    void updatePageOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("web");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://w.example/release" << true;
        QTest::newRow("http") << "http://w.example/release" << true;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("other scheme") << "obrisk-helper://run" << false;
        QTest::newRow("empty") << "" << false;
    }
    void updatePageOpensOnlyWebAddresses()
    {
        QFETCH(QString, web);
        QFETCH(bool, opened);
        UrlCatcher catcher;
        const QStringList schemes { "http", "https", "file", "obrisk-helper" };
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");

        setFeed(feed(QStringLiteral("2.8"), web));
        PassiveUpdateNotifier notifier(feedUrl());
        QVERIFY(settle(notifier));
        notifier.slotOpenUpdateUrl();
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(catcher.opened, opened ? QList<QUrl> { QUrl(web) } : QList<QUrl>());
    }
};

QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
