// The activity records and the activity list model: the merge order of the sub-lists, removal
// by identity, the ignored-files summary, and the paging of the server's activity stream against
// the loopback test server (pages of 100, a refresh while a page is out, 999, failed answers).

#include "activityfixture.h"
#include "activitylistmodel.h"
#include "configfile.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using namespace Brelo;

namespace {

const QString activityPath = QStringLiteral("/ocs/v2.php/cloud/activity");

// The subject is derived from the id, so a test can tell from the displayed text which record
// landed in a row. Message, file and status keep their defaults until the caller sets them.
Activity row(Activity::Type type, qlonglong id, const QString &date, const QString &account = QStringLiteral("acc"))
{
    Activity a;
    a._type = type;
    a._id = id;
    a._dateText = date;
    a._accountName = account;
    a._subject = QStringLiteral("subject %1").arg(id);
    return a;
}

// Ids run upwards from firstId, but the day wraps after 28: entry 0 gets 01, entry 27 gets 28 and
// entry 28 gets 01 again. Dates therefore repeat in longer lists and do not follow the ids.
QJsonArray activities(int count, int firstId = 1)
{
    QJsonArray out;
    for (int i = 0; i < count; ++i) {
        const int id = firstId + i;
        out.append(QJsonObject { { "id", id }, { "subject", QStringLiteral("act %1").arg(id) },
            { "date", QStringLiteral("2026-11-%1T10:00:00+00:00").arg(i % 28 + 1, 2, 10, QLatin1Char('0')) },
            { "file", QStringLiteral("/Docs/f%1.txt").arg(id) }, { "link", QStringLiteral("http://x/%1").arg(id) } });
    }
    return out;
}

// Reads the types through the model's roles, in row order, as plain numbers: 0 is ServerActivity,
// 1 ServerNotification, 2 SyncError and 3 SyncFileEntry.
QList<int> typesOf(const ActivityListModel &model)
{
    QList<int> out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.index(r).data(ActivityListModel::RowTypeRole).value<Activity::Type>();
    return out;
}

// The ignored-files summary is also a ServerActivity record but has no account name, so the second
// condition keeps it out of the count.
int serverRows(const ActivityListModel &model)
{
    return int(std::count_if(model.activityList().cbegin(), model.activityList().cend(),
        [](const Activity &a) { return a._type == Activity::ServerActivity && !a._accountName.isEmpty(); }));
}

}

class TestActivityListModel : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        // Both redirections come before any model is created, so settings are looked up in the
        // temporary directory and not in the user's own. The directory is a member and lasts as
        // long as the test object.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void recordIdentityAndOrder_data()
    {
        QTest::addColumn<int>("typeB");
        QTest::addColumn<qlonglong>("idB");
        QTest::addColumn<QString>("accountB");
        QTest::addColumn<bool>("equal");
        // The record compared against has type 1, id 7 and account "acc". Each following row
        // changes exactly one of these three, so a failure names the part of the identity that was
        // ignored.
        QTest::newRow("same identity, other texts") << 1 << 7ll << "acc" << true;
        QTest::newRow("other type") << 2 << 7ll << "acc" << false;
        QTest::newRow("other id") << 1 << 8ll << "acc" << false;
        QTest::newRow("other account") << 1 << 7ll << "other" << false;
    }

    void recordIdentityAndOrder()
    {
        QFETCH(int, typeB);
        QFETCH(qlonglong, idB);
        QFETCH(QString, accountB);
        QFETCH(bool, equal);
        Activity a = row(Activity::ServerNotification, 7, QStringLiteral("2026-01-01"));
        Activity b = row(Activity::Type(typeB), idB, QStringLiteral("1999"), accountB);
        // The date and the message differ in every data row. The case expected to be equal
        // therefore proves that neither takes part in the comparison.
        b._message = QStringLiteral("different");
        QCOMPARE(a == b, equal);

        // A default record must have its numbers set to zero, not left uninitialised.
        const Activity blank;
        QVERIFY(blank._subject.isEmpty() && blank._message.isEmpty() && blank._file.isEmpty());
        QVERIFY(blank._link.isEmpty() && blank._dateText.isEmpty() && blank._links.isEmpty());
        QCOMPARE(blank._id, 0);
        QCOMPARE(blank._status, 0);

        ActivityList list { row(Activity::ServerActivity, 1, QStringLiteral("2026-02-01")),
            row(Activity::ServerActivity, 2, QStringLiteral("2026-03-01")),
            row(Activity::ServerActivity, 3, QStringLiteral("2025-12-31")) };
        // The less-than operator puts the later date first, so the ids end up as 2, 1, 3.
        std::sort(list.begin(), list.end());
        QCOMPARE(list.at(0)._id, 2);
        QCOMPARE(list.at(2)._id, 3);

        // Local rows are told apart by a counter, never by their texts.
        QVERIFY(Activity::newLocalId() != Activity::newLocalId());
    }

    void mergeOrderAndRemoval()
    {
        ActivityServer s;
        QVERIFY(s.start({})); // no activities: only local rows and notifications
        const QString name = s.account->displayName();
        ActivityListModel model(s.state.data());
        // Checks the model's signals and indexes on each change and reports a violation as a test
        // failure. It is declared after the model so that it goes away first.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

        model.slotRefreshActivity();
        QCOMPARE(model.rowCount(), 1); // the summary row is there before any ignored file
        // With no ignored file the summary row exists but returns no subject, which a view can
        // tell apart from an empty text.
        QVERIFY(!model.index(0).data(ActivityListModel::SubjectRole).isValid());

        // This record has the type of a synced file but is handed to addErrorToActivityList(). The
        // method called decides which sub-list a record joins, so type 3 appears both at the top
        // and at the bottom of the expected order.
        Activity failed
            = row(Activity::SyncFileEntry, Activity::newLocalId(), QStringLiteral("2026-12-01 10:00:00"), name);
        failed._status = 2;
        Activity syncError
            = row(Activity::SyncError, Activity::newLocalId(), QStringLiteral("Mon Dec 1 10:00:00 2026"), name);
        Activity synced
            = row(Activity::SyncFileEntry, Activity::newLocalId(), QStringLiteral("2026-12-01 11:00:00"), name);
        synced._status = 4;
        model.addErrorToActivityList(failed);
        model.addErrorToActivityList(syncError);
        model.addSyncFileItemToActivityList(synced);
        // The older notification is added first, so finding "subject 6" ahead of the other one
        // shows sorting and not insertion order.
        model.addNotificationToActivityList(row(Activity::ServerNotification, 5, QStringLiteral("2026-12-02"), name));
        model.addNotificationToActivityList(row(Activity::ServerNotification, 6, QStringLiteral("2026-12-03"), name));

        // Errors (plain text order: a day name sorts after a year), summary, notifications newest
        // first, synced files.
        QCOMPARE(typesOf(model), (QList<int> { 2, 3, 0, 1, 1, 3 }));
        QCOMPARE(model.index(3).data(ActivityListModel::SubjectRole).toString(), QStringLiteral("subject 6"));
        QCOMPARE(model.index(1).data(ActivityListModel::IconRole).value<QIcon>().isNull(), false);

        // Removing by identity: the texts do not matter, an unknown row changes nothing.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // Only type, id and account agree with the stored notification; the date and subject are
        // different.
        Activity sameAs5 = row(Activity::ServerNotification, 5, QStringLiteral("other date"), name);
        sameAs5._subject = QStringLiteral("changed");
        model.removeActivityFromActivityList(sameAs5);
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model.rowCount(), 5);
        // None of these calls finds a row: notification 5 is already gone, 6 is asked for under
        // another account, and 42 lies far beyond the five rows left. A call that removes nothing
        // must not reset the model, or views would lose their selection and scroll position.
        model.removeActivityFromActivityList(row(Activity::ServerNotification, 5, QString(), name));
        model.removeActivityFromActivityList(row(Activity::ServerNotification, 6, QString(), QStringLiteral("other")));
        model.removeActivityFromActivityList(42);
        QCOMPARE(resets.count(), 1);

        // Two local error rows with equal texts are still two rows; removing one keeps the other.
        Activity twin = failed;
        // The new id is the only difference between the twin and the first record.
        twin._id = Activity::newLocalId();
        model.addErrorToActivityList(twin);
        model.removeActivityFromActivityList(failed);
        // The two errors left are syncError and the twin.
        QCOMPARE(model.errorsList().size(), 2);
        QVERIFY(model.errorsList().contains(twin));
        QVERIFY(!model.errorsList().contains(failed));
    }

    // A run reports files by the thousand: they show soon, in one merge, not one merge each
    // (every merge sorts and copies all rows, which made a large first sync quadratic). Any other
    // row merges at once and brings the waiting files with it.
    void syncedFilesMergedInBursts()
    {
        ActivityServer s;
        QVERIFY(s.start({}));
        const QString name = s.account->displayName();
        ActivityListModel model(s.state.data());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        const int files = 2000;
        // The loop never returns to the event loop, so a delayed merge cannot run before all files
        // are queued. The time text counts seconds: file 1999 gets 1999 / 60 = 33 minutes and 1999
        // % 60 = 19 seconds.
        for (int i = 0; i < files; ++i) {
            Activity a = row(Activity::SyncFileEntry, Activity::newLocalId(),
                QStringLiteral("2026-12-01 10:%1:%2")
                    .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                    .arg(i % 60, 2, 10, QLatin1Char('0')),
                name);
            a._status = 4;
            model.addSyncFileItemToActivityList(a);
        }
        // QTRY_COMPARE keeps processing events while it waits, which lets the delayed merge run.
        QTRY_COMPARE(model.rowCount(), files + 1); // with the ignored-files summary
        QCOMPARE(resets.count(), 1);
        // Newest first, as a merge of each row would have left them.
        QCOMPARE(
            model.index(1).data(ActivityListModel::DateTextRole).toString(), QStringLiteral("2026-12-01 10:33:19"));
        // Row 0 is the summary, so the oldest file sits at index 2000, not 1999.
        QCOMPARE(
            model.index(files).data(ActivityListModel::DateTextRole).toString(), QStringLiteral("2026-12-01 10:00:00"));

        Activity last = row(Activity::SyncFileEntry, Activity::newLocalId(), QStringLiteral("2026-12-02"), name);
        last._status = 4;
        // This file is left waiting on purpose; the error added next has to bring it in.
        model.addSyncFileItemToActivityList(last);
        Activity failed = row(Activity::SyncFileEntry, Activity::newLocalId(), QStringLiteral("2026-12-02"), name);
        failed._status = 2;
        model.addErrorToActivityList(failed);
        // Compared without waiting, because the merge has to be finished when
        // addErrorToActivityList() returns. The total is 2000 files, the summary, the late file
        // and the error.
        QCOMPARE(model.rowCount(), files + 3);
        // The error takes row 0 and the summary row 1, so the newest synced file is at row 2.
        QCOMPARE(model.index(2).data(ActivityListModel::DateTextRole).toString(), QStringLiteral("2026-12-02"));
        QCOMPARE(resets.count(), 2);
        // Nothing was left waiting: no late merge follows.
        QTest::qWait(300);
        QCOMPARE(resets.count(), 2);
    }

    void ignoredFilesSummary()
    {
        ActivityServer s;
        QVERIFY(s.start({}));
        ActivityListModel model(s.state.data());
        const QString name = s.account->displayName();
        // Each call takes a new local id, so two records for the same file are not equal by
        // identity. The repeated a.lnk must still be listed only once.
        auto ignored = [&](const QString &file) {
            Activity a = row(Activity::SyncFileEntry, Activity::newLocalId(), QStringLiteral("2026"), name);
            a._status = 6;
            a._file = file;
            a._message = file;
            return a;
        };
        model.addIgnoredFileToList(ignored(QStringLiteral("a.lnk")));
        model.addIgnoredFileToList(ignored(QStringLiteral("a.lnk")));
        model.addIgnoredFileToList(ignored(QStringLiteral("b~")));
        // Ignored files get no rows of their own; they only fill in the texts of the summary.
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.index(0).data(ActivityListModel::MessageTextRole).toString(), QStringLiteral("a.lnk, b~"));
        QVERIFY(model.index(0)
                    .data(ActivityListModel::SubjectRole)
                    .toString()
                    .startsWith(QLatin1String("Files from the ignore list")));
    }

    void pagesOfHundred()
    {
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed({ { "activities", activities(150) } }));
        ActivityListModel model(s.state.data());
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);

        model.slotRefreshActivity();
        // Refusing more while a request is pending keeps a scrolling view from asking for the same
        // page twice.
        QVERIFY(!model.canFetchMore(QModelIndex())); // a page is out
        // The status code signal marks the point where an answer has been handled, so the row
        // count is read only after it.
        QVERIFY(codes.wait(10000));
        QCOMPARE(serverRows(model), 100);
        QVERIFY(model.canFetchMore(QModelIndex()));
        model.fetchMore(QModelIndex());
        QVERIFY(codes.wait(10000));
        // The second page brings the remaining 50. A short page does not end the paging; the empty
        // third answer does, which is why there is one more fetchMore() below.
        QCOMPARE(serverRows(model), 150);
        model.fetchMore(QModelIndex());
        QVERIFY(codes.wait(10000));
        QVERIFY(!model.canFetchMore(QModelIndex()));

        const QJsonArray requests = s.requestsTo(activityPath);
        QCOMPARE(requests.size(), 3);
        QStringList starts;
        for (const auto &r : requests) {
            starts << ActivityServer::queryItem(r.toObject(), QStringLiteral("start"));
            QCOMPARE(ActivityServer::queryItem(r.toObject(), QStringLiteral("count")), QStringLiteral("100"));
            QCOMPARE(ActivityServer::header(r.toObject(), QStringLiteral("OCS-APIREQUEST")), QStringLiteral("true"));
        }
        // The next start moves on by the number of entries received, not by the page size: after
        // 100 and then 50 entries it is 150, not 200.
        QCOMPARE(starts, (QStringList { "0", "100", "150" }));
        QCOMPARE(codes.first().first().toInt(), 200);

        // Newest first; a server row belongs to no sync folder, so it has no local path.
        const QModelIndex first = model.index(1);
        // Rows 1 and 2 are the first two server rows, as row 0 is the summary. The dates share one
        // format, so comparing them as text gives their order in time. Equal dates are allowed
        // because the generated days repeat.
        QVERIFY(first.data(ActivityListModel::DateTextRole).toString()
            >= model.index(2).data(ActivityListModel::DateTextRole).toString());
        QVERIFY(!first.data(ActivityListModel::LocalPathRole).isValid());
        QCOMPARE(first.data(ActivityListModel::AccountOnlineRole).toBool(), true);
    }

    void refreshWhileAPageIsOut()
    {
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed({ { "activities", activities(30) } }));
        // The first page answers late, after the refresh has asked again.
        QVERIFY(
            s.server.addFault({ { "method", "GET" }, { "path", "cloud/activity" }, { "delay", 1.0 }, { "count", 1 } }));
        ActivityListModel model(s.state.data());
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);

        model.slotRefreshActivity();
        // The second refresh may only start once the first request has reached the server. The
        // delay applies to a single request, and it has to be used up by the first one.
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(activityPath).size(), 1, 10000);
        model.slotRefreshActivity();
        QTRY_COMPARE_WITH_TIMEOUT(s.requestsTo(activityPath).size(), 2, 10000);
        // This code belongs to the second request, which is answered without delay while the first
        // is still held back.
        QTRY_COMPARE_WITH_TIMEOUT(codes.count(), 1, 10000);
        QTest::qWait(1500); // the late first answer has arrived by now and is dropped
        // If the late answer were appended as well, there would be 60 rows, and a second status
        // code would be counted below.
        QCOMPARE(serverRows(model), 30);
        QCOMPARE(codes.count(), 1);
    }

    void failedOrEmptyAnswersEndPaging_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("noActivities");
        QTest::addColumn<int>("code");
        // This case needs no fault: the seeded no_activities flag makes the server give the answer
        // itself.
        QTest::newRow("999 no activities") << QJsonObject() << true << 999;
        // The HTTP request succeeds and even carries an entry, but the status inside the envelope
        // is absent. The reported code is then 0, and the entry must not become a row.
        QTest::newRow("200 without envelope")
            << QJsonObject { { "status", 200 }, { "body", "{\"ocs\":{\"data\":[{\"id\":1,\"subject\":\"x\"}]}}" } }
            << false << 0;
        QTest::newRow("http 500") << QJsonObject { { "status", 500 }, { "body", "" } } << false << 500;
    }

    void failedOrEmptyAnswersEndPaging()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, noActivities);
        QFETCH(int, code);
        ActivityServer s;
        QVERIFY(s.start());
        QVERIFY(s.seed({ { "activities", activities(3) }, { "no_activities", noActivities } }));
        // An empty fault means that the server answers normally. Otherwise the method and path
        // common to the fault cases are filled in here, which keeps the table short.
        if (!fault.isEmpty()) {
            fault.insert("method", "GET");
            fault.insert("path", "cloud/activity");
            QVERIFY(s.server.addFault(fault));
        }
        ActivityListModel model(s.state.data());
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);
        model.slotRefreshActivity();
        // The signal has to come for failures too; without it the test would run into the timeout.
        QVERIFY(codes.wait(10000));
        QCOMPARE(codes.first().first().toInt(), code);
        QCOMPARE(serverRows(model), 0);
        // A failed answer must end the paging, or a view would keep repeating the request.
        QVERIFY(!model.canFetchMore(QModelIndex()));
    }

    void largeIdsAndNoCapability()
    {
        ActivityServer s;
        QVERIFY(s.start());
        QJsonArray acts = activities(1);
        // toObject() returns a copy, so the changed entry has to be put back with replace() before
        // seeding.
        QJsonObject big = acts.at(0).toObject();
        // The value is above 2147483647, the largest 32-bit signed integer, and is given as a
        // double, the way JSON holds its numbers.
        big.insert("id", 3000000000.0);
        acts.replace(0, big);
        QVERIFY(s.seed({ { "activities", acts } }));
        ActivityListModel model(s.state.data());
        QSignalSpy codes(&model, &ActivityListModel::activityJobStatusCode);
        model.slotRefreshActivity();
        QVERIFY(codes.wait(10000));
        QCOMPARE(model.activityList().last()._id, 0);

        ActivityServer without;
        QVERIFY(without.start({}));
        ActivityListModel local(without.state.data());
        QSignalSpy inserted(&local, &QAbstractItemModel::rowsInserted);
        // Without the activity capability the refresh only inserts the summary row, and does so
        // before returning.
        local.slotRefreshActivity();
        QCOMPARE(inserted.count(), 1);
        // Leaves time for an unwanted request to reach the server; without the pause, a count of
        // zero would prove little.
        QTest::qWait(200);
        QCOMPARE(without.requestsTo(activityPath).size(), 0);
        // No page is pending here, yet nothing more may be offered, since fetching would need the
        // capability this server does not announce.
        QVERIFY(!local.canFetchMore(QModelIndex()));
    }
};

// Creates the application object first; the icons read from the model and the waits on signals
// both depend on it.
QTEST_MAIN(TestActivityListModel)
#include "tst_activitylistmodel.moc"
