// The activity widget and page against the loopback test server: notifications with their
// actions and "Dismiss", the ETag round trip, actions that remove exactly their row while other
// rows arrive, action links that must not leave the account, opened links, sync reports from
// the progress dispatcher, and the page's refresh throttle on an injected clock.

#include "activityclock.h"
#include "activityfixture.h"
#include "activitylistmodel.h"
#include "activitysettings.h"
#include "activitywidget.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "localhttpserver.h"
#include "notificationconfirmjob.h"
#include "servernotificationhandler.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QLabel>
#include <QListView>
#include <QtTest>

using namespace Brelo;

namespace {

// These are full server paths with a leading slash, as they are looked up in the test server's
// request log. The actions path ends in a slash, so it stands for a request to some action of some
// notification.
const QString notificationsUrlPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");
const QString actionsUrlPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/actions/");

// There is no leading slash because the result goes through `s.link()`, which puts it on the test
// server's URL. For example, `actionPath(2, "accept")` gives
// `ocs/v2.php/apps/notifications/api/v2/actions/2/accept`.
QString actionPath(int id, const QString &name)
{
    return QStringLiteral("ocs/v2.php/apps/notifications/api/v2/actions/%1/%2").arg(id).arg(name);
}

// Captures what the program hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher()
    {
        // Qt finds the slot by its name at run time, so `open` has to stay a slot taking a QUrl.
        // The schemes the program must not open are registered as well: such a link is then
        // recorded here and fails the test, instead of starting a real program on the machine.
        for (const char *scheme : { "http", "https", "file", "ftp", "javascript" })
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~UrlCatcher() override
    {
        // URL handlers are process-wide, so they end with this object. The list of schemes must
        // match the one in the constructor.
        for (const char *scheme : { "http", "https", "file", "ftp", "javascript" })
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// Looks a row up by type and id together and gives an invalid index when there is none. It relies
// on `activityList()` being in row order. The index is only a position, so look it up again once
// rows have been added or removed.
QModelIndex rowOf(ActivityListModel *model, Activity::Type type, qlonglong id)
{
    const ActivityList rows = model->activityList();
    for (int r = 0; r < rows.size(); ++r) {
        if (rows.at(r)._type == type && rows.at(r)._id == id)
            return model->index(r);
    }
    return QModelIndex();
}

// Keeps the row order, so tests that compare the whole list check the sorting as well as the
// contents.
QList<qlonglong> notificationIds(ActivityListModel *model)
{
    QList<qlonglong> out;
    for (const Activity &a : model->activityList()) {
        if (a._type == Activity::ServerNotification)
            out << a._id;
    }
    return out;
}

}

// Each test builds its own server and widget. What the tests share is the static hooks that
// `cleanup()` resets, the icon cache and the configuration directory.
class TestActivityWidget : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

    // Fetches the server's notifications into the widget and waits for them.
    static bool fetch(ActivityWidget &w)
    {
        // The spy has to exist before the refresh starts. The proof of success is the model reset
        // that follows an answer, so the function returns false if no reset comes within 10
        // seconds.
        QSignalSpy built(w.model(), &QAbstractItemModel::modelReset);
        w.slotRefreshNotifications();
        return built.wait(10000);
    }

private slots:
    void initTestCase()
    {
        // Both redirections come before the first widget or account exists, so that settings go to
        // test locations and the temporary directory rather than to the user's own profile.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    // QtTest runs this after each test function and each data row, also after a failed one. The
    // hooks are static and several of the installed lambdas capture local variables by reference,
    // so one left in place would be called by a later test after those locals are gone.
    void cleanup()
    {
        ActivityClock::setSourceForTesting({});
        ActivityWidget::setRevealerForTesting({});
        ActivityWidget::setMenuChooserForTesting({});
    }

    void notificationsWithActionsAndEtag()
    {
        ActivityServer s;
        QVERIFY(s.start());
        // The label is percent-encoded on purpose: the row is expected to show it decoded, as
        // "Open it".
        const QJsonArray actions { actionJson(
            QStringLiteral("Open%20it"), s.link(actionPath(1, "open")), "GET", true) };
        QVERIFY(s.seed({ { "notifications",
            QJsonArray { notificationJson(
                             1, "Shared with you", "2026-12-02T10:00:00+00:00", actions, QString(), "/index.php/f/12"),
                notificationJson(2, "Quota", "2026-12-03T10:00:00+00:00", QJsonArray(), QString(),
                    "https://elsewhere.example/page") } } }));
        ActivityWidget w(s.state.data());
        QSignalSpy announced(&w, &ActivityWidget::guiLog);
        QVERIFY(fetch(w));
        // The newest comes first: id 2 is dated one day after id 1, although the server lists it
        // second.
        QCOMPARE(notificationIds(w.model()), (QList<qlonglong> { 2, 1 }));

        const QJsonArray first = s.requestsTo(notificationsUrlPath);
        QCOMPARE(first.size(), 1);
        // With no ETag stored yet, the first request sends `*`. The ETag of the answer replaces it
        // in the second request below.
        QCOMPARE(ActivityServer::header(first.at(0).toObject(), "If-None-Match"), QStringLiteral("*"));
        QCOMPARE(ActivityServer::queryItem(first.at(0).toObject(), "format"), QStringLiteral("json"));
        const QByteArray etag = s.state->notificationsEtagResponseHeader();
        // The ETag is kept with its surrounding quotes, because it is sent back unchanged as
        // If-None-Match.
        QVERIFY(etag.startsWith('"'));

        // This is a copy on purpose: `at()` hands out a reference into the list, which need not
        // outlive this statement.
        const Activity one = w.model()->activityList().at(rowOf(w.model(), Activity::ServerNotification, 1).row());
        // The server sent one action; the second link is the "Dismiss" that the client appends
        // after the server's own actions. It is not primary, and it is a DELETE on the
        // notification's own URL instead of on an action URL.
        QCOMPARE(one._links.size(), 2);
        QCOMPARE(one._links.at(0)._label, QStringLiteral("Open it"));
        QCOMPARE(one._links.at(0)._verb, QByteArray("GET"));
        QVERIFY(one._links.at(0)._primary);
        QCOMPARE(one._links.at(1)._label, QStringLiteral("Dismiss"));
        QCOMPARE(one._links.at(1)._verb, QByteArray("DELETE"));
        QVERIFY(!one._links.at(1)._primary);
        QCOMPARE(
            one._links.at(1)._link, s.link(QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/1")));
        // A relative link is put on the account's scheme, host and port; a foreign one is kept.
        QCOMPARE(one._link, QUrl(s.server.url().toString(QUrl::RemovePath) + "/index.php/f/12"));
        const Activity two = w.model()->activityList().at(rowOf(w.model(), Activity::ServerNotification, 2).row());
        QCOMPARE(two._link, QUrl("https://elsewhere.example/page"));
        // One announcement for each of the two new notifications.
        QCOMPARE(announced.count(), 2);

        // Unchanged: 304 keeps the rows and the ETag, nothing is announced again.
        w.slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(notificationsUrlPath).size(), 2, 10000);
        QCOMPARE(ActivityServer::header(s.requestsTo(notificationsUrlPath).at(1).toObject(), "If-None-Match"),
            QString::fromLatin1(etag));
        // The status is polled separately, so the test does not depend on it being filled in as
        // soon as the request is listed.
        QTRY_COMPARE_WITH_TIMEOUT(
            s.requestsTo(notificationsUrlPath).at(1).toObject().value("status").toInt(), 304, 10000);
        // The checks below expect that nothing changes, and there is no signal to wait for in that
        // case, hence a fixed delay.
        QTest::qWait(300); // the client has the answer by now
        QCOMPARE(notificationIds(w.model()).size(), 2);
        QCOMPARE(s.state->notificationsEtagResponseHeader(), etag);
        QCOMPARE(announced.count(), 2);
    }

    // Both accounts have a notification with id 1 but a different icon. A cache keyed by the id
    // alone would show the same colour in both widgets.
    void iconsAreKeptPerAccountAndId()
    {
        // Encodes a plain 16 x 16 image in memory; `save()` opens the buffer itself and writes
        // into `data`.
        auto png = [](Qt::GlobalColor color) {
            QImage image(16, 16, QImage::Format_ARGB32);
            image.fill(color);
            QByteArray data;
            QBuffer buffer(&data);
            image.save(&buffer, "PNG");
            return data;
        };
        LocalHttpServer icons;
        QVERIFY(icons.start());
        icons.on("GET", "/red.png", HttpResponse::ok(png(Qt::red), "image/png"));
        icons.on("GET", "/blue.png", HttpResponse::ok(png(Qt::blue), "image/png"));

        ActivityServer a, b;
        QVERIFY(a.start());
        QVERIFY(b.start());
        // The display name is the other half of the cache key, so the test would prove nothing if
        // the two names were equal.
        QVERIFY(a.account->displayName() != b.account->displayName());
        auto withIcon = [](const QString &icon) {
            QJsonObject n = notificationJson(1, "same id", "2026");
            n.insert("icon", icon);
            return QJsonArray { n };
        };
        QVERIFY(a.seed({ { "notifications", withIcon(icons.url("/red.png").toString()) } }));
        QVERIFY(b.seed({ { "notifications", withIcon(icons.url("/blue.png").toString()) } }));
        ActivityWidget wa(a.state.data()), wb(b.state.data());
        QVERIFY(fetch(wa));
        QVERIFY(fetch(wb));
        // The handlers are gone by now; the icons still arrive.
        QTRY_VERIFY_WITH_TIMEOUT(ServerNotificationHandler::iconCache.contains({ 1, a.account->displayName() })
                && ServerNotificationHandler::iconCache.contains({ 1, b.account->displayName() }),
            10000);
        // Samples the centre pixel of the icon the model hands to the view. The images have a
        // single colour, so one pixel is enough to tell them apart.
        auto colourOf = [](ActivityWidget &w) {
            const QIcon icon
                = rowOf(w.model(), Activity::ServerNotification, 1).data(ActivityListModel::IconRole).value<QIcon>();
            return icon.pixmap(16).toImage().pixelColor(8, 8);
        };
        QCOMPARE(colourOf(wa), QColor(Qt::red));
        QCOMPARE(colourOf(wb), QColor(Qt::blue));
        // The icons come from a third server that belongs to neither account, so the account's
        // credentials must not be sent along.
        for (const HttpRequest &request : icons.requests())
            QVERIFY(!request.hasHeader("Authorization"));
    }

    void fetchOnlyWhereNotificationsAreOffered_data()
    {
        QTest::addColumn<QVariantMap>("capabilities");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("requests");
        // An empty map means the capabilities have not arrived yet, and then the fetch is tried. A
        // map that has entries but lacks the notifications one means the server does not offer
        // them, and nothing is sent.
        QTest::newRow("offered") << ActivityServer::defaultCapabilities() << true << 1;
        QTest::newRow("capabilities not known yet") << QVariantMap() << true << 1;
        QTest::newRow("not offered") << QVariantMap { { "activity", QVariantMap() } } << true << 0;
        QTest::newRow("not connected") << ActivityServer::defaultCapabilities() << false << 0;
    }

    void fetchOnlyWhereNotificationsAreOffered()
    {
        QFETCH(QVariantMap, capabilities);
        QFETCH(bool, connected);
        QFETCH(int, requests);
        ActivityServer s;
        QVERIFY(s.start(capabilities));
        if (!connected)
            s.state->signOutByUi();
        ActivityWidget w(s.state.data());
        w.slotRefreshNotifications();
        // A fixed wait serves all rows: it gives the expected request time to arrive and, where
        // zero is expected, a wrongly sent one time to show up.
        QTest::qWait(500);
        QCOMPARE(s.requestsTo(notificationsUrlPath).size(), requests);
    }

    void onlyKnownVerbsAreSent()
    {
        // An unlisted verb (`PATCH`) and a known one in lower case (`post`) are both refused, so
        // verbs are matched with their exact case.
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed({ { "notifications",
            QJsonArray { notificationJson(8, "eight", "2026",
                QJsonArray { actionJson("Patch", s.link(actionPath(8, "patch")), "PATCH"),
                    actionJson("Lower", s.link(actionPath(8, "lower")), "post") }) } } }));
        ActivityWidget w(s.state.data());
        QVERIFY(fetch(w));
        // Neither action is primary, so the menu lists "Patch" at 0 and "Lower" at 1, in front of
        // "Dismiss" at 2. The choices 0 and 1 therefore reach both refused verbs.
        for (int choice : { 0, 1 }) {
            ActivityWidget::setMenuChooserForTesting([choice](const QStringList &) { return choice; });
            w.slotSecondaryButtonClickedOnListView(rowOf(w.model(), Activity::ServerNotification, 8));
            // Checked straight after the click: a refused verb must not even be counted as a
            // running request. The wait below then confirms it from the server's side.
            QCOMPARE(w.runningRequests(), 0);
        }
        QTest::qWait(300);
        QCOMPARE(s.requestsTo(actionsUrlPath).size(), 0);
    }

    void announcementsAndTheHourWindow()
    {
        ActivityServer s;
        QVERIFY(s.start());
        // The clock counts milliseconds and moves only when the test changes `now`, which the
        // lambda reads by reference.
        qint64 now = 1000000;
        ActivityClock::setSourceForTesting([&now] { return now; });
        ActivityWidget w(s.state.data());
        QSignalSpy announced(&w, &ActivityWidget::guiLog);
        Activity n;
        n._type = Activity::ServerNotification;
        n._id = 9;
        n._accountName = s.account->displayName();
        n._subject = QStringLiteral("Hello");
        // The slot is called directly with a hand-made list, so no network answer is involved and
        // the result can be checked at once.
        w.slotBuildNotificationDisplay({ n });
        QCOMPARE(announced.count(), 1);
        QCOMPARE(announced.first().at(0).toString(), QStringLiteral("Hello"));
        // Ten minutes later the same notification comes again: it is inside the hour and stays
        // silent.
        now += 600000;
        w.slotBuildNotificationDisplay({ n });
        QCOMPARE(announced.count(), 1);
        // One hour and 1 ms after the second display, and 4200001 ms after the first. The window
        // has run out whichever of the two it is counted from, so the notification is announced
        // again.
        now += 3600001;
        w.slotBuildNotificationDisplay({ n });
        QCOMPARE(announced.count(), 2);
        // Three displays of the same notification still leave one row: a new list replaces the old
        // rows and does not add to them.
        QCOMPARE(notificationIds(w.model()), (QList<qlonglong> { 9 }));
    }

    void actionRemovesItsRowWhileRowsArrive()
    {
        ActivityServer s;
        QVERIFY(s.start());
        const QJsonArray shareActions { actionJson("Accept", s.link(actionPath(2, "accept")), "POST", true),
            actionJson("Decline", s.link(actionPath(2, "decline")), "DELETE") };
        QVERIFY(s.seed({ { "notifications",
            QJsonArray { notificationJson(1, "one", "2026-12-01T10:00:00+00:00"),
                notificationJson(2, "share", "2026-12-02T10:00:00+00:00", shareActions, "remote_share"),
                notificationJson(3, "three", "2026-12-03T10:00:00+00:00") } } }));
        ActivityWidget w(s.state.data());
        QVERIFY(fetch(w));
        const QModelIndex share = rowOf(w.model(), Activity::ServerNotification, 2);
        QVERIFY(share.isValid());
        w.slotPrimaryButtonClickedOnListView(share);
        // The request is counted as soon as the slot returns. Its answer needs the event loop,
        // which does not run before the wait below, so the rows added in between are certain to
        // come first.
        QCOMPARE(w.runningRequests(), 1);

        // Rows arrive in front of the notifications before the answer does.
        for (int i = 0; i < 3; ++i) {
            // The notifications start out as 3, 2, 1, with the share at row 1. Three errors in
            // front move it to row 4, and row 1 is then an error. Removing by the row that was
            // clicked would delete that error, so the row has to be found again by its identity.
            Activity e;
            e._type = Activity::SyncError;
            e._id = Activity::newLocalId();
            e._accountName = s.account->displayName();
            e._dateText = QStringLiteral("Tue Dec 1 10:00:0%1 2026").arg(i);
            w.model()->addErrorToActivityList(e);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w.runningRequests(), 0, 10000);
        // Only the share is gone: its neighbours 3 and 1 and all three errors are still there.
        QCOMPARE(notificationIds(w.model()), (QList<qlonglong> { 3, 1 }));
        QCOMPARE(w.model()->errorsList().size(), 3);
        const QJsonArray sent = s.requestsTo(actionsUrlPath);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).toObject().value("method").toString(), QStringLiteral("POST"));
        QVERIFY(sent.at(0).toObject().value("path").toString().endsWith("/2/accept"));
    }

    void secondaryButtonDismissesOrOffersAMenu_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<int>("actionCount");
        QTest::addColumn<int>("choice"); // -1: the menu is closed
        QTest::addColumn<QStringList>("menu");
        QTest::addColumn<QString>("expectedPath"); // empty: nothing sent
        QTest::addColumn<QString>("expectedVerb");
        // With nothing but "Dismiss" to offer, the button acts directly. The empty menu column
        // states that the chooser is not called, so the choice of -1 goes unused.
        QTest::newRow("dismiss only, no menu") << QString() << 0 << -1 << QStringList() << "notifications/4"
                                               << "DELETE";
        // For a `remote_share` the primary "Accept" is left out of the menu, which makes "Decline"
        // entry 0. In the row below the object type is empty and all three entries are listed, so
        // "Dismiss" is entry 2.
        QTest::newRow("menu, decline chosen")
            << "remote_share" << 2 << 0 << QStringList { "Decline", "Dismiss" } << "actions/4/decline"
            << "DELETE";
        QTest::newRow("menu, dismiss chosen")
            << QString() << 2 << 2 << QStringList { "Accept", "Decline", "Dismiss" } << "notifications/4"
            << "DELETE";
        QTest::newRow("menu closed") << QString() << 2 << -1 << QStringList { "Accept", "Decline", "Dismiss" }
                                     << QString() << QString();
    }

    void secondaryButtonDismissesOrOffersAMenu()
    {
        QFETCH(QString, objectType);
        QFETCH(int, actionCount);
        QFETCH(int, choice);
        QFETCH(QStringList, menu);
        QFETCH(QString, expectedPath);
        QFETCH(QString, expectedVerb);
        ActivityServer s;
        QVERIFY(s.start());
        QJsonArray actions;
        if (actionCount == 2)
            actions = { actionJson("Accept", s.link(actionPath(4, "accept")), "POST", true),
                actionJson("Decline", s.link(actionPath(4, "decline")), "DELETE") };
        QVERIFY(
            s.seed({ { "notifications", QJsonArray { notificationJson(4, "four", "2026", actions, objectType) } } }));
        ActivityWidget w(s.state.data());
        QVERIFY(fetch(w));
        QStringList shown;
        // The chooser runs inside the click slot, so `shown` is final when the slot returns. It
        // starts empty and stays so if no menu is offered, which is what the first data row
        // compares with.
        ActivityWidget::setMenuChooserForTesting([&](const QStringList &labels) {
            shown = labels;
            return choice;
        });
        w.slotSecondaryButtonClickedOnListView(rowOf(w.model(), Activity::ServerNotification, 4));
        QCOMPARE(shown, menu);
        if (expectedPath.isEmpty()) {
            QCOMPARE(w.runningRequests(), 0);
            QTest::qWait(200);
            // The slash added to the notifications path singles out requests to one notification,
            // so the list fetch made earlier does not count.
            QCOMPARE(s.requestsTo(actionsUrlPath).size() + s.requestsTo(notificationsUrlPath + "/").size(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(w.runningRequests(), 0, 10000);
        const QJsonArray sent = s.requestsTo(expectedPath);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).toObject().value("method").toString(), expectedVerb);
        // Once the server has confirmed, the row goes away, whichever entry was chosen and not
        // just for "Dismiss".
        QVERIFY(notificationIds(w.model()).isEmpty());
    }

    void actionLinksOutsideTheAccountAreNotSent_data()
    {
        QTest::addColumn<QString>("link"); // %1: the server's port
        QTest::newRow("other host name") << "http://localhost:%1/ocs/v2.php/apps/notifications/api/v2/actions/5/x";
        QTest::newRow("https") << "https://127.0.0.1:%1/ocs/v2.php/apps/notifications/api/v2/actions/5/x";
        QTest::newRow("other port") << "http://127.0.0.1:1/ocs/v2.php/apps/notifications/api/v2/actions/5/x";
        QTest::newRow("relative") << "/ocs/v2.php/apps/notifications/api/v2/actions/5/x";
        QTest::newRow("invalid") << "http://[::1";
    }

    void actionLinksOutsideTheAccountAreNotSent()
    {
        QFETCH(QString, link);
        ActivityServer s;
        QVERIFY(s.start());
        // `arg()` is skipped for links without a place marker, because Qt prints a warning when
        // there is nothing to replace.
        const QString target = link.contains("%1") ? link.arg(s.server.url().port()) : link;
        QVERIFY(s.seed({ { "notifications",
            QJsonArray {
                notificationJson(5, "five", "2026", QJsonArray { actionJson("Go", target, "POST", true) }) } } }));
        ActivityWidget w(s.state.data());
        QVERIFY(fetch(w));
        // Entry 0 is the "Go" action under test; "Dismiss" would come after it.
        ActivityWidget::setMenuChooserForTesting([](const QStringList &) { return 0; });
        w.slotSecondaryButtonClickedOnListView(rowOf(w.model(), Activity::ServerNotification, 5));
        QTRY_COMPARE_WITH_TIMEOUT(w.runningRequests(), 0, 10000);
        QTest::qWait(300);
        QCOMPARE(s.requestsTo(actionsUrlPath).size(), 0);
        // A refused action counts as not done, so the notification stays and the user can still
        // dismiss it.
        QCOMPARE(notificationIds(w.model()), (QList<qlonglong> { 5 }));
        // The refused action does not hold off the next fetch.
        const int fetches = s.requestsTo(notificationsUrlPath).size();
        w.slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(notificationsUrlPath).size(), fetches + 1, 10000);
    }

    void linkCompletion_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("completed");
        QTest::newRow("absolute path") << "/index.php/f/1"
                                       << "https://h:8443/index.php/f/1";
        QTest::newRow("path without slash") << "index.php/f/1"
                                            << "https://h:8443/index.php/f/1";
        QTest::newRow("other host keeps its port") << "https://other.example/x"
                                                   << "https://other.example/x";
        QTest::newRow("other scheme left alone") << "file:///etc/passwd"
                                                 << "file:///etc/passwd";
        QTest::newRow("empty") << ""
                               << "";
    }

    void linkCompletion()
    {
        QFETCH(QString, link);
        QFETCH(QString, completed);
        QCOMPARE(ServerNotificationHandler::completeLink(QUrl(link), QUrl("https://h:8443/sub")), QUrl(completed));
    }

    // The link must have the account's scheme, host and port, with 443 written out equal to no
    // port for https, and a path below the account's. Paths are compared by whole segments:
    // `/subway/ocs` begins with the text `/sub` but is refused. So is `/sub/../admin`, which also
    // begins that way and leads to `/admin`. Unlike the links opened in the browser, a relative
    // link is not completed but refused.
    void accountLinkRule_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("below the path") << "https://h/sub"
                                        << "https://h/sub/ocs/x" << true;
        QTest::newRow("default port written out") << "https://h/sub"
                                                  << "https://h:443/sub/ocs/x" << true;
        QTest::newRow("beside the path") << "https://h/sub"
                                         << "https://h/subway/ocs" << false;
        QTest::newRow("climbing out") << "https://h/sub"
                                      << "https://h/sub/../admin" << false;
        QTest::newRow("other scheme") << "https://h/sub"
                                      << "http://h/sub/ocs" << false;
        QTest::newRow("other host") << "https://h/sub"
                                    << "https://evil/sub/ocs" << false;
        QTest::newRow("root account") << "https://h"
                                      << "https://h/ocs/x" << true;
        QTest::newRow("relative") << "https://h"
                                  << "/ocs/x" << false;
    }

    void accountLinkRule()
    {
        QFETCH(QString, account);
        QFETCH(QString, link);
        QFETCH(bool, allowed);
        QCOMPARE(NotificationConfirmJob::isAccountLink(QUrl(link), QUrl(account)), allowed);
    }

    void failingActionKeepsTheRowAndUnblocksFetching()
    {
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed(
            { { "notifications", QJsonArray { notificationJson(6, "six", "2026") } }, { "action_status", 500 } }));
        // The fault answers with HTTP status 500, but its body carries a well-formed OCS status
        // code. That makes sure the decision is not taken from the body alone.
        QVERIFY(s.server.addFault({ { "method", "DELETE" }, { "path", "notifications/6" }, { "status", 500 },
            { "body", "<?xml version=\"1.0\"?><ocs><meta><statuscode>100</statuscode></meta></ocs>" } }));
        ActivityWidget w(s.state.data());
        QVERIFY(fetch(w));
        // Notification 6 has no actions, so this click sends the dismissal without a menu.
        w.slotSecondaryButtonClickedOnListView(rowOf(w.model(), Activity::ServerNotification, 6));
        QCOMPARE(w.runningRequests(), 1);
        // The count has to come back to zero after a failure just as after a success.
        QTRY_COMPARE_WITH_TIMEOUT(w.runningRequests(), 0, 10000);
        // A failed request is never a confirmation, whatever its body says.
        QCOMPARE(notificationIds(w.model()), (QList<qlonglong> { 6 }));
        const int before = s.requestsTo(notificationsUrlPath).size();
        w.slotRefreshNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(s.requestsTo(notificationsUrlPath).size() > before, 10000);
    }

    // The link comes from the server, so what reaches the desktop is limited to http and https.
    // The relative link counts as a web link because it is completed with the account's address
    // before it is opened.
    void primaryButtonOpensOnlyWebLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://elsewhere.example/page" << true;
        QTest::newRow("relative, on the account") << "/index.php/f/3" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("ftp") << "ftp://elsewhere.example/x" << false;
    }

    void primaryButtonOpensOnlyWebLinks()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed({ { "notifications",
            QJsonArray { notificationJson(7, "seven", "2026", QJsonArray(), QString(), link) } } }));
        ActivityWidget w(s.state.data());
        QVERIFY(fetch(w));
        // Installed before the click, since the handler is called from within it. That is also why
        // the list can be read right afterwards without waiting.
        UrlCatcher catcher;
        w.slotPrimaryButtonClickedOnListView(rowOf(w.model(), Activity::ServerNotification, 7));
        QCOMPARE(catcher.opened.size(), opened ? 1 : 0);
        // Covers both opened rows: the foreign link is https, the completed one has the test
        // server's http.
        if (opened)
            QVERIFY(catcher.opened.first().scheme().startsWith("http"));
    }

    // There are two accounts with one folder each, while the widget belongs to the first. Reports
    // carry nothing but the folder's alias, so those for "theirs" have to be recognised through
    // their folder and dropped.
    void syncReportsBecomeRows()
    {
        ActivityServer s, other;
        QVERIFY(s.start());
        QVERIFY(other.start());
        QTemporaryDir local, otherLocal;
        // The failed file really exists on disk, so the folder button has something to reveal.
        QVERIFY(QDir(local.path()).mkpath("sub"));
        QFile f(local.path() + "/sub/bad.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        FolderMan man;
        FolderDefinition def;
        def.alias = QStringLiteral("docs");
        def.localPath = local.path();
        def.targetPath = QStringLiteral("/");
        Folder *folder = man.addFolder(s.state.data(), def);
        FolderDefinition otherDef = def;
        otherDef.alias = QStringLiteral("theirs");
        otherDef.localPath = otherLocal.path();
        QVERIFY(folder && man.addFolder(other.state.data(), otherDef));

        ActivityWidget w(s.state.data());
        QStringList revealed;
        // Records the path instead of opening a file manager.
        ActivityWidget::setRevealerForTesting([&](const QString &path) { revealed << path; });
        ProgressDispatcher *d = ProgressDispatcher::instance();

        // The test plays the sync engine and emits the dispatcher's signals itself. The rows are
        // checked without waiting, so the widget has to handle these signals directly.
        emit d->syncError(QStringLiteral("docs"), QStringLiteral("Server full"), RemoteStorageFull);
        emit d->syncError(QStringLiteral("theirs"), QStringLiteral("not mine"), General);
        auto item = [](const QString &file, SyncFileItem::Status status) {
            SyncFileItemPtr i(new SyncFileItem);
            i->_file = file;
            i->_originalFile = file;
            i->_status = status;
            i->setErrorString(status == SyncFileItem::Succeeded ? QString() : QStringLiteral("error of ") + file);
            return i;
        };
        emit d->itemCompleted(QStringLiteral("docs"), item(QStringLiteral("sub/bad.txt"), SyncFileItem::Conflicted));
        emit d->itemCompleted(QStringLiteral("docs"), item(QStringLiteral("ok.txt"), SyncFileItem::Succeeded));
        // The same ignored file is reported twice, to check further down that it is listed once.
        emit d->itemCompleted(QStringLiteral("docs"), item(QStringLiteral("x.lnk"), SyncFileItem::Ignored));
        emit d->itemCompleted(QStringLiteral("docs"), item(QStringLiteral("x.lnk"), SyncFileItem::Ignored));
        emit d->itemCompleted(QStringLiteral("theirs"), item(QStringLiteral("y.txt"), SyncFileItem::ItemFailure));

        const ActivityList errors = w.model()->errorsList();
        // "Server full" and the conflict on `sub/bad.txt` make two. The success and the ignored
        // file are not errors, and both reports for "theirs" are left out.
        QCOMPARE(errors.size(), 2);
        const auto syncError = std::find_if(
            errors.cbegin(), errors.cend(), [](const Activity &a) { return a._type == Activity::SyncError; });
        QVERIFY(syncError != errors.cend());
        QCOMPARE(syncError->_subject, QStringLiteral("Server full"));
        QCOMPARE(syncError->_links.size(), 1);
        // Full remote storage is the case that brings a retry button; as the primary link it
        // belongs to the row's main button.
        QCOMPARE(syncError->_links.first()._label, QStringLiteral("Retry all uploads"));
        QVERIFY(syncError->_links.first()._primary);

        QStringList subjects;
        // Subject and message are joined with a bar so that one comparison covers both. The entry
        // for ignored files must end in exactly `|x.lnk`; a second mention of the file would make
        // it differ.
        for (const Activity &a : w.model()->activityList())
            subjects << a._subject + "|" + a._message;
        QVERIFY(subjects.contains("|Synced ok.txt"));
        QVERIFY(subjects.contains(QStringLiteral(
            "Files from the ignore list as well as symbolic links are not synced. This includes:|x.lnk")));

        // The folder button of a failed file reveals that very file.
        const QModelIndex failed = rowOf(
            w.model(), Activity::SyncFileEntry, std::find_if(errors.cbegin(), errors.cend(), [](const Activity &a) {
                return a._type == Activity::SyncFileEntry;
            })->_id);
        w.slotSecondaryButtonClickedOnListView(failed);
        QCOMPARE(revealed, QStringList { folder->path() + "sub/bad.txt" });
        // A general sync error belongs to no file, so the same button reveals nothing and the
        // count stays at 1.
        w.slotSecondaryButtonClickedOnListView(rowOf(w.model(), Activity::SyncError, syncError->_id));
        QCOMPARE(revealed.size(), 1);

        // The end of a run reports its conflicts; the next reconcile after a full scan drops the
        // folder's error rows.
        QSignalSpy conflicts(d, &ProgressDispatcher::folderConflicts);
        ProgressInfo progress;
        progress._status = ProgressInfo::Done;
        emit d->progressInfo(QStringLiteral("docs"), progress);
        QCOMPARE(conflicts.count(), 1);
        // The second argument lists the files that were reported as conflicted during the run,
        // relative to the folder.
        QCOMPARE(conflicts.first().at(1).toStringList(), QStringList { "sub/bad.txt" });
        progress._status = ProgressInfo::Reconciling;
        emit d->progressInfo(QStringLiteral("docs"), progress);
        // Both rows go, the general error as well as the one for the file.
        QVERIFY(w.model()->errorsList().isEmpty());
    }

    // The clock starts at 500000 ms and the first refresh goes out then. Calls at 510000 and
    // 514999 are held back, and the one at 516000 passes.
    void pageThrottleOnTheClock()
    {
        ActivityServer s;
        QVERIFY(s.start());
        qint64 now = 500000;
        ActivityClock::setSourceForTesting([&now] { return now; });
        ActivitySettings page(s.state.data());
        const QString activity = QStringLiteral("/ocs/v2.php/cloud/activity");

        page.slotRefresh(); // hidden, but the first check loads activities too
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(notificationsUrlPath).size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(activity).size(), 1, 10000);

        now += 10000;
        page.slotRefresh();
        // 14999 ms after the first refresh, so just short of the 15 second gap.
        now += 4999;
        page.slotRefresh();
        QTest::qWait(300);
        QCOMPARE(s.requestsTo(notificationsUrlPath).size(), 1);

        // This is also only 1001 ms after the last call that was held back. Such calls must
        // therefore not restart the gap, or a page asked often enough would not refresh again.
        now += 1001; // 16 s after the first
        page.slotRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(notificationsUrlPath).size(), 2, 10000);
        QTest::qWait(300);
        QCOMPARE(s.requestsTo(activity).size(), 1); // hidden: no activities after the first check

        // Shown: the Show event refreshes, activities included, once the gap has passed.
        now += 15000;
        // The clock is now at 531000, exactly 15000 ms after the last refresh, which already
        // counts as passed.
        page.show();
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(activity).size(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(notificationsUrlPath).size(), 3, 10000);
    }

    void noActivitiesHidesTheList()
    {
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed({ { "no_activities", true } }));
        ActivityWidget w(s.state.data());
        // A child widget is visible only while its parents are. Without this call the list would
        // count as hidden in any case, and the label could not be visible at all.
        w.show();
        QSignalSpy hidden(&w, &ActivityWidget::hideActivityTab);
        w.slotRefreshActivities();
        QVERIFY(hidden.wait(10000));
        QCOMPARE(hidden.first().first().toBool(), true);
        // Both children are looked up by object name, so renaming either one in the widget breaks
        // this test.
        QVERIFY(!w.findChild<QListView *>("_activityList")->isVisible());
        auto *label = w.findChild<QLabel *>("_bottomLabel");
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(),
            QStringLiteral("<br/>Account %1 does not have activities enabled.").arg(s.account->displayName()));
    }
};

// Supplies `main()` with an application object and runs the private slots as tests. The moc output
// is included below because classes with Q_OBJECT are defined in this source file itself.
QTEST_MAIN(TestActivityWidget)
#include "tst_activitywidget.moc"
