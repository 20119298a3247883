/*
 * Drives single jobs to completion by hand and checks what reaches the item, the journal's error
 * blacklist and the propagator's signals. The completion tests build an item with makeItem, pass
 * it through complete and read back the final status and the entry stored under the file name. The
 * journal and one propagator are opened once and shared, while the blacklist is emptied before
 * each test; tests that abort a propagator build their own on the same journal. The blacklist
 * bounds are tested by starting this executable again with a switch that main answers without
 * running any test.
 */
#include "recordingjobfactory.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using namespace Brelo;

class TestItemCompletion : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Declared after the directory and before the propagator, which is built on a raw pointer to
    // it. Members are destroyed in reverse order, so the propagator goes first, then the journal,
    // then the directory that holds the database file.
    QScopedPointer<SyncJournalDb> _journal;
    QScopedPointer<VerdanePropagator> _propagator;

    // Needs the journal open, and reads the blacklist at the moment of the call. An item made
    // before a failure is recorded for its file would not know of that entry, so repeated failures
    // need a new item for each run.
    SyncFileItemPtr makeItem(const QString &file, quint16 httpCode = 0)
    {
        SyncFileItemPtr item(new SyncFileItem);
        item->_file = file;
        item->_originalFile = file;
        item->_type = SyncFileItem::EntryFile;
        item->_instruction = INST_NEW;
        item->_direction = SyncFileItem::Down;
        item->_httpErrorCode = httpCode;
        item->setEtag("etag-" + file.toUtf8());
        item->_modtime = 1600000000;
        // What the engine does before a run.
        item->_hasBlacklistEntry = _journal->errorBlacklistEntry(file).isValid();
        return item;
    }

    // Runs item through a job that ends with done(status, error); returns the final status.
    SyncFileItem::Status complete(const SyncFileItemPtr &item, SyncFileItem::Status status,
        const QString &error = QString(), VerdanePropagator *propagator = nullptr)
    {
        // Without an argument the shared propagator is used. A status that aborts the run, such as
        // FatalFailure, needs a propagator of the test's own, since the abort would turn later
        // failures on the shared one into SoftFailure.
        VerdanePropagator *p = propagator ? propagator : _propagator.data();
        RecordingJob::Script manual;
        manual.mode = RecordingJob::Manual;
        QScopedPointer<RecordingJob> job(new RecordingJob(p, item, PropagatorJobFactory::Download, manual, nullptr));
        job->scheduleSelfOrChild();
        job->done(status, error);
        return item->_status;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _journal.reset(new SyncJournalDb(_dir.path() + "/journal.db"));
        QVERIFY(_journal->isConnected());
        _propagator.reset(new VerdanePropagator(AccountPtr(), _dir.path(), "/", _journal.data()));
    }

    // Qt Test calls this before each data row as well as each plain test, so rows that use the
    // same file name start without the retry count of the row before.
    void init() { _journal->wipeErrorBlacklist(); }

    // One file failing run after run, as the engine would retry it.
    void backoff_data()
    {
        // durations and statuses are read side by side, one element per run, and must have the
        // same length. The expected seconds hold for the default bounds of 25 and 86400, so the
        // suite must run without other bounds in its environment.
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<int>>("durations");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("category");

        const int item = SyncFileItem::ItemFailure;
        const int black = SyncFileItem::Blacklisted;
        // Each wait is five times the last: 25 * 5 = 125, and so on up to 78125. The next step
        // would be 390625, which is cut to 86400. Only the first failure keeps its own status;
        // from the second on the item is reported as Blacklisted.
        QTest::newRow("500 grows to a day")
            << 500 << item << QList<int> { 25, 125, 625, 3125, 15625, 78125, 86400, 86400 }
            << QList<int> { item, black, black, black, black, black, black, black } << 0;
        // The same growth with a lower ceiling: 3125 * 5 = 15625 is cut to 3600.
        QTest::newRow("403 at most an hour") << 403 << item << QList<int> { 25, 125, 625, 3125, 3600, 3600 }
                                             << QList<int> { item, black, black, black, black, black } << 0;
        QTest::newRow("413 the maximum at once")
            << 413 << item << QList<int> { 86400, 86400 } << QList<int> { item, black } << 0;
        QTest::newRow("415 the maximum at once")
            << 415 << item << QList<int> { 86400, 86400 } << QList<int> { item, black } << 0;
        QTest::newRow("507 insufficient remote storage")
            << 507 << item << QList<int> { 25, 125 } << QList<int> { item, black } << 1;
        // A soft failure is recorded with a wait of 0, yet the entry exists and counts the try.
        // That is what turns the second and later runs into ItemFailure.
        QTest::newRow("412 soft, escalates on the second time")
            << 412 << int(SyncFileItem::SoftFailure) << QList<int> { 0, 0, 0 }
            << QList<int> { int(SyncFileItem::SoftFailure), item, item } << 0;
        QTest::newRow("detail failure from the server")
            << 404 << int(SyncFileItem::DetailFailure) << QList<int> { 25, 125 }
            << QList<int> { int(SyncFileItem::DetailFailure), black } << 0;
    }

    void backoff()
    {
        QFETCH(int, httpCode);
        QFETCH(int, status);
        QFETCH(QList<int>, durations);
        QFETCH(QList<int>, statuses);
        QFETCH(int, category);

        for (int run = 0; run < durations.size(); ++run) {
            SyncFileItemPtr item = makeItem("dir/file.txt", quint16(httpCode));
            // Taken before the failure so that the stored time can be bracketed. The check
            // includes both ends, as a whole run may fall within one second.
            const qint64 before = QDateTime::currentSecsSinceEpoch();
            QCOMPARE(int(complete(item, SyncFileItem::Status(status), "Server said no")), statuses.at(run));
            const SyncJournalErrorBlacklistRecord entry = _journal->errorBlacklistEntry("dir/file.txt");
            QVERIFY(entry.isValid());
            QCOMPARE(entry._retryCount, run + 1);
            QCOMPARE(entry._ignoreDuration, qint64(durations.at(run)));
            QCOMPARE(int(entry._errorCategory), category);
            QCOMPARE(entry._errorString, QString("Server said no"));
            QCOMPARE(entry._lastTryEtag, QByteArray("etag-dir/file.txt"));
            QCOMPARE(entry._lastTryModtime, qint64(1600000000));
            QVERIFY(entry._lastTryTime >= before && entry._lastTryTime <= QDateTime::currentSecsSinceEpoch());
        }
    }

    void localErrors()
    {
        // A local error without the flag is not blacklisted and drops an older entry.
        SyncFileItemPtr server = makeItem("a", 500);
        complete(server, SyncFileItem::ItemFailure, "first");
        QVERIFY(_journal->errorBlacklistEntry("a").isValid());
        // Code 0 stands for a failure without an HTTP reply. makeItem finds the entry left by the
        // 500, yet the result stays ItemFailure rather than Blacklisted, because the entry is
        // removed instead of extended.
        SyncFileItemPtr local = makeItem("a", 0);
        QCOMPARE(complete(local, SyncFileItem::ItemFailure, "disk"), SyncFileItem::ItemFailure);
        QVERIFY(!_journal->errorBlacklistEntry("a").isValid());

        // With the flag it is.
        SyncFileItemPtr flagged = makeItem("b", 0);
        flagged->_errorMayBeBlacklisted = true;
        QCOMPARE(complete(flagged, SyncFileItem::ItemFailure, "disk"), SyncFileItem::ItemFailure);
        QCOMPARE(_journal->errorBlacklistEntry("b")._ignoreDuration, qint64(25));

        // A fatal error from the server only through the flag.
        VerdanePropagator p(AccountPtr(), _dir.path(), "/", _journal.data());
        // The propagator is local because FatalFailure aborts it. The HTTP code, which is enough
        // to blacklist an ItemFailure, creates no entry here.
        SyncFileItemPtr fatal = makeItem("c", 503);
        QCOMPARE(complete(fatal, SyncFileItem::FatalFailure, "unavailable", &p), SyncFileItem::FatalFailure);
        QVERIFY(!_journal->errorBlacklistEntry("c").isValid());
    }

    // A success must clear the entries of both names of a renamed file, or the old name would keep
    // its wait. The third file shows that the wipe goes by name and leaves unrelated entries
    // alone.
    void successWipesEntries()
    {
        complete(makeItem("new", 500), SyncFileItem::ItemFailure, "x");
        complete(makeItem("old", 500), SyncFileItem::ItemFailure, "x");
        complete(makeItem("other", 500), SyncFileItem::ItemFailure, "x");
        SyncFileItemPtr renamed = makeItem("new");
        renamed->_originalFile = "old";
        renamed->_hasBlacklistEntry = true;
        QCOMPARE(complete(renamed, SyncFileItem::Succeeded), SyncFileItem::Succeeded);
        QVERIFY(!_journal->errorBlacklistEntry("new").isValid());
        QVERIFY(!_journal->errorBlacklistEntry("old").isValid());
        QVERIFY(_journal->errorBlacklistEntry("other").isValid());
        QVERIFY(renamed->errorString().isEmpty());
    }

    void statusAndText_data()
    {
        QTest::addColumn<bool>("restoration");
        QTest::addColumn<QString>("earlierText");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedText");

        QTest::newRow("plain text") << false << QString() << int(SyncFileItem::ItemFailure)
                                    << int(SyncFileItem::ItemFailure) << "boom";
        QTest::newRow("earlier text wins") << false << "engine text" << int(SyncFileItem::ItemFailure)
                                           << int(SyncFileItem::ItemFailure) << "engine text";
        // For a restoration a success becomes Restored, and the text set before the job stays on
        // the item.
        QTest::newRow("restored") << true << "Not allowed" << int(SyncFileItem::Succeeded)
                                  << int(SyncFileItem::Restored) << "Not allowed";
        QTest::newRow("restored conflict")
            << true << QString() << int(SyncFileItem::Conflicted) << int(SyncFileItem::Restored) << QString();
        // Only a failed restoration joins both texts, the earlier one first and the one given to
        // done() last.
        QTest::newRow("restoration failed")
            << true << "Not allowed" << int(SyncFileItem::ItemFailure) << int(SyncFileItem::ItemFailure)
            << "Not allowed; Restoration Failed: boom";
    }

    void statusAndText()
    {
        QFETCH(bool, restoration);
        QFETCH(QString, earlierText);
        QFETCH(int, status);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedText);

        SyncFileItemPtr item = makeItem("t");
        item->_isRestoration = restoration;
        item->setErrorString(earlierText);
        QCOMPARE(int(complete(item, SyncFileItem::Status(status), status == SyncFileItem::ItemFailure ? "boom" : "")),
            expectedStatus);
        QCOMPARE(item->errorString(), expectedText);
    }

    // Pins down the contract of done(): itemCompleted comes before finished, and a second call
    // changes nothing. Both handlers run inside the emitting call, as sender and receiver live in
    // the same thread, so the list can be compared without an event loop.
    void reportsOnceInOrder()
    {
        VerdanePropagator p(AccountPtr(), _dir.path(), "/", _journal.data());
        RecordingJob::Script manual;
        manual.mode = RecordingJob::Manual;
        RecordingJob job(&p, makeItem("r"), PropagatorJobFactory::Download, manual, nullptr);
        QStringList order;
        connect(&p, &VerdanePropagator::itemCompleted, this, [&] { order << "itemCompleted"; });
        connect(&job, &PropagatorJob::finished, this,
            [&](SyncFileItem::Status s) { order << QString("finished %1").arg(int(s)); });
        // The first call starts the job and returns true; the second finds it Running and returns
        // false, so one job cannot be started twice.
        QVERIFY(job.scheduleSelfOrChild());
        QVERIFY(!job.scheduleSelfOrChild());
        QCOMPARE(job._state, PropagatorJob::Running);
        job.done(SyncFileItem::Succeeded);
        job.done(SyncFileItem::ItemFailure, "again");
        QCOMPARE(order, (QStringList { "itemCompleted", QString("finished %1").arg(int(SyncFileItem::Succeeded)) }));
        QCOMPARE(job._item->_status, SyncFileItem::Succeeded);
    }

    // Once a run is aborted, ItemFailure and FatalFailure both come back as SoftFailure, so a
    // cancelled transfer does not earn its file a wait.
    void failuresDuringAbortAreSoft()
    {
        VerdanePropagator p(AccountPtr(), _dir.path(), "/", _journal.data());
        QSignalSpy finished(&p, &VerdanePropagator::finished);
        // Nothing was started, so the run ends inside abort() itself and the signal is already
        // counted on the next line.
        p.abort();
        QCOMPARE(finished.count(), 1);
        SyncFileItemPtr item = makeItem("aborted", 500);
        QCOMPARE(complete(item, SyncFileItem::ItemFailure, "cancelled", &p), SyncFileItem::SoftFailure);
        QCOMPARE(_journal->errorBlacklistEntry("aborted")._ignoreDuration, qint64(0));
        SyncFileItemPtr fatal = makeItem("fatal", 0);
        QCOMPARE(complete(fatal, SyncFileItem::FatalFailure, "cancelled", &p), SyncFileItem::SoftFailure);
        // The FatalFailure came on a propagator that was already aborted, so it must not announce
        // the end of the run a second time.
        QCOMPARE(finished.count(), 1);
    }

    void fatalFailureAborts()
    {
        VerdanePropagator p(AccountPtr(), _dir.path(), "/", _journal.data());
        QSignalSpy finished(&p, &VerdanePropagator::finished);
        complete(makeItem("f", 0), SyncFileItem::FatalFailure, "Connection refused", &p);
        QVERIFY(p._abortRequested.loadRelaxed());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
    }

    void ignoreJob_data()
    {
        // Ignored is filled in only where no status was set; a status set beforehand is kept,
        // together with its text.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        QTest::newRow("unset") << int(SyncFileItem::Unset) << QString() << int(SyncFileItem::Ignored);
        QTest::newRow("engine error") << int(SyncFileItem::ItemFailure) << "Invalid characters"
                                      << int(SyncFileItem::ItemFailure);
        QTest::newRow("blacklisted") << int(SyncFileItem::Blacklisted) << "earlier" << int(SyncFileItem::Blacklisted);
    }

    void ignoreJob()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(int, expected);
        VerdanePropagator p(AccountPtr(), _dir.path(), "/", _journal.data());
        SyncFileItemPtr item = makeItem("ign");
        item->_instruction = INST_IGNORE;
        item->_status = SyncFileItem::Status(status);
        item->setErrorString(text);
        QSignalSpy completed(&p, &VerdanePropagator::itemCompleted);
        QSignalSpy finished(&p, &VerdanePropagator::finished);
        // The run has to end from the event loop: wait() accepts only a signal that arrives while
        // it waits, so a finished emitted inside start() would make it time out after 5 seconds.
        p.start({ item });
        QVERIFY(finished.wait(5000));
        QCOMPARE(completed.count(), 1);
        QCOMPARE(int(item->_status), expected);
        QCOMPARE(item->errorString(), text);
        QCOMPARE(finished.at(0).at(0).toBool(), expected == SyncFileItem::Ignored);
    }

    void classifyReplyError_data()
    {
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("anotherSync");

        const int fatal = SyncFileItem::FatalFailure;
        const int item = SyncFileItem::ItemFailure;
        // A connection closed by the server costs only this item, even with a 503, which is fatal
        // in the other rows that carry it.
        QTest::newRow("closed by server") << QNetworkReply::RemoteHostClosedError << 0 << item << false;
        QTest::newRow("closed by server, 503") << QNetworkReply::RemoteHostClosedError << 503 << item << false;
        QTest::newRow("refused") << QNetworkReply::ConnectionRefusedError << 0 << fatal << false;
        QTest::newRow("time-out") << QNetworkReply::TimeoutError << 0 << fatal << false;
        QTest::newRow("cancelled") << QNetworkReply::OperationCanceledError << 0 << fatal << false;
        QTest::newRow("tls") << QNetworkReply::SslHandshakeFailedError << 0 << fatal << false;
        QTest::newRow("redirect") << QNetworkReply::TooManyRedirectsError << 0 << fatal << false;
        QTest::newRow("proxy") << QNetworkReply::ProxyConnectionRefusedError << 0 << fatal << false;
        QTest::newRow("proxy auth") << QNetworkReply::ProxyAuthenticationRequiredError << 407 << fatal << false;
        // The transport error decides before the HTTP status: the same 423 with a content error
        // gives Locked below.
        QTest::newRow("transport error with 423") << QNetworkReply::UnknownNetworkError << 423 << fatal << false;
        QTest::newRow("503") << QNetworkReply::ServiceUnavailableError << 503 << fatal << false;
        QTest::newRow("content error, 503") << QNetworkReply::ContentNotFoundError << 503 << fatal << false;
        QTest::newRow("423 locked") << QNetworkReply::UnknownContentError << 423 << int(SyncFileItem::Locked) << true;
        QTest::newRow("412") << QNetworkReply::ContentReSendError << 412 << int(SyncFileItem::SoftFailure) << false;
        QTest::newRow("404") << QNetworkReply::ContentNotFoundError << 404 << item << false;
        QTest::newRow("507") << QNetworkReply::UnknownContentError << 507 << item << false;
        QTest::newRow("500") << QNetworkReply::InternalServerError << 500 << item << false;
        QTest::newRow("403") << QNetworkReply::ContentAccessDenied << 403 << item << false;
    }

    void classifyReplyError()
    {
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(int, httpStatus);
        QFETCH(int, expected);
        QFETCH(bool, anotherSync);
        bool flag = false;
        // The qualifier is needed: inside this class the plain name finds the test method, which
        // takes no arguments.
        QCOMPARE(int(Brelo::classifyReplyError(error, httpStatus, &flag)), expected);
        QCOMPARE(flag, anotherSync);
        QCOMPARE(int(Brelo::classifyReplyError(error, httpStatus)), expected);
    }

    // The bounds read the environment once per process, so each case runs in a child process.
    void blacklistBounds_data()
    {
        // Each element of env has the form NAME=value. The minimum does not go below 25, nor the
        // maximum below the minimum.
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("expected");
        QTest::newRow("defaults") << QStringList() << "min=25 max=86400";
        QTest::newRow("min below 25") << QStringList { "VERDANE_BLACKLIST_TIME_MIN=10" } << "min=25 max=86400";
        QTest::newRow("min 100") << QStringList { "VERDANE_BLACKLIST_TIME_MIN=100" } << "min=100 max=86400";
        QTest::newRow("min not a number") << QStringList { "VERDANE_BLACKLIST_TIME_MIN=soon" } << "min=25 max=86400";
        // 10 is raised to the minimum of 25, whereas 0 in the next row gives the default.
        QTest::newRow("max 10") << QStringList { "VERDANE_BLACKLIST_TIME_MAX=10" } << "min=25 max=25";
        QTest::newRow("max 0") << QStringList { "VERDANE_BLACKLIST_TIME_MAX=0" } << "min=25 max=86400";
        QTest::newRow("max 600") << QStringList { "VERDANE_BLACKLIST_TIME_MAX=600" } << "min=25 max=600";
        QTest::newRow("max below min") << QStringList { "VERDANE_BLACKLIST_TIME_MIN=100",
            "VERDANE_BLACKLIST_TIME_MAX=50" }
                                       << "min=100 max=100";
    }

    void blacklistBounds()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, expected);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child starts from the environment of the test run, so values set there would
        // otherwise reach the defaults row and the rows that set just one variable.
        environment.remove("VERDANE_BLACKLIST_TIME_MIN");
        environment.remove("VERDANE_BLACKLIST_TIME_MAX");
        for (const QString &e : env)
            environment.insert(e.section('=', 0, 0), e.section('=', 1));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), { "--print-blacklist-bounds" });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), expected);
    }
};

// The switch must be handled before qExec, which would reject it as an unknown option. In that
// mode the process prints one line and exits with 0, as blacklistBounds expects. The application
// object comes first because applicationFilePath, QProcess and the signal waits rely on it.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--print-blacklist-bounds") == 0) {
        // A first failure gets the minimum, a 413 the maximum.
        SyncFileItem item;
        item._file = "x";
        item._status = SyncFileItem::ItemFailure;
        item._httpErrorCode = 500;
        const qint64 min = createBlacklistEntry(SyncJournalErrorBlacklistRecord(), item)._ignoreDuration;
        item._httpErrorCode = 413;
        const qint64 max = createBlacklistEntry(SyncJournalErrorBlacklistRecord(), item)._ignoreDuration;
        // blacklistBounds compares this line as a whole after trimming the newline, so the format
        // and its expected column must change together.
        printf("min=%lld max=%lld\n", static_cast<long long>(min), static_cast<long long>(max));
        return 0;
    }
    TestItemCompletion tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_itemcompletion.moc"
