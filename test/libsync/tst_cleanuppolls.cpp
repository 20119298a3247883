#include "account.h"
#include "fakecredentials.h"
#include "syncjournaldb.h"
#include "verdanepropagator.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace Brelo;

// Stands in for the poll request: settles the item from a script, from the event loop.
class FakePollJob : public PollJob {
    Q_OBJECT
public:
    FakePollJob(AccountPtr account, const SyncJournalDb::PollInfo &info, const SyncFileItemPtr &item,
        SyncJournalDb *journal, SyncFileItem::Status status, const QString &error, std::function<void()> hook,
        QObject *parent)
        : PollJob(account, info._url, item, journal, QString(), parent)
        , _status(status)
        , _error(error)
        , _hook(hook)
    {
    }

public slots:
    void start() override
    {
        QTimer::singleShot(0, this, [this] {
            _item->_status = _status;
            _item->setErrorString(_error);
            if (_status == SyncFileItem::Succeeded)
                _item->setEtag("polled-etag");
            if (_hook)
                _hook();
            emit finishedSignal();
            deleteLater();
        });
    }

private:
    SyncFileItem::Status _status;
    QString _error;
    std::function<void()> _hook;
};

class ScriptedCleanupPollsJob : public CleanupPollsJob {
    Q_OBJECT
public:
    ScriptedCleanupPollsJob(const QVector<SyncJournalDb::PollInfo> &pollInfos, AccountPtr account,
        SyncJournalDb *journal, const QString &localPath)
        : CleanupPollsJob(pollInfos, account, journal, localPath)
        , _scriptAccount(account)
        , _scriptJournal(journal)
    {
    }

    struct Answer {
        SyncFileItem::Status status = SyncFileItem::Succeeded;
        QString error;
        std::function<void()> hook;
    };
    QHash<QString, Answer> _answers;
    QStringList *_polled = nullptr;

private:
    AccountPtr _scriptAccount;
    SyncJournalDb *_scriptJournal;

protected:
    PollJob *createPollJob(const SyncJournalDb::PollInfo &info, const SyncFileItemPtr &item) override
    {
        if (_polled)
            _polled->append(info._url);
        const Answer a = _answers.value(info._file);
        return new FakePollJob(_scriptAccount, info, item, _scriptJournal, a.status, a.error, a.hook, this);
    }
};

class TestCleanupPolls : public QObject {
    Q_OBJECT

    QScopedPointer<QTemporaryDir> _dir;
    QScopedPointer<SyncJournalDb> _journal;
    AccountPtr _account;

    QString dbDir() const { return _dir->path() + "/db"; }

    SyncJournalDb::PollInfo poll(const QString &file, bool withRecord = true)
    {
        if (withRecord) {
            SyncJournalFileRecord rec;
            rec._path = file.toUtf8();
            rec._type = 0;
            rec._etag = "old-etag";
            rec._fileId = "fid-" + file.toUtf8();
            rec._fileSize = 3;
            rec._modtime = 1500000000;
            if (!_journal->setFileRecord(rec))
                qFatal("journal not writable");
        }
        SyncJournalDb::PollInfo info;
        info._file = file;
        info._url = "/remote.php/poll/" + file;
        info._modtime = 1500000000;
        return info;
    }

    QByteArray etagOf(const QString &file)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(file, &rec);
        return rec._etag;
    }

private slots:
    void init()
    {
        _dir.reset(new QTemporaryDir);
        QVERIFY(_dir->isValid());
        QVERIFY(QDir().mkpath(dbDir()));
        _journal.reset(new SyncJournalDb(dbDir() + "/journal.db"));
        QVERIFY(_journal->isConnected());
        _account = Account::create();
    }

    void cleanup()
    {
        _journal.reset();
        _dir.reset();
    }

    void noRecords()
    {
        QPointer<ScriptedCleanupPollsJob> job
            = new ScriptedCleanupPollsJob({}, _account, _journal.data(), _dir->path() + "/");
        QSignalSpy finished(job.data(), &CleanupPollsJob::finished);
        QSignalSpy aborted(job.data(), &CleanupPollsJob::aborted);
        job->start();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(aborted.count(), 0);
        QTRY_VERIFY(job.isNull());
    }

    void recordWithoutFileRecordIsSkipped()
    {
        QStringList polled;
        QPointer<ScriptedCleanupPollsJob> job = new ScriptedCleanupPollsJob(
            { poll("one"), poll("two", false), poll("three") }, _account, _journal.data(), _dir->path() + "/");
        job->_polled = &polled;
        QSignalSpy finished(job.data(), &CleanupPollsJob::finished);
        job->start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(polled, (QStringList { "/remote.php/poll/one", "/remote.php/poll/three" }));
        QCOMPARE(etagOf("one"), QByteArray("polled-etag"));
        QCOMPARE(etagOf("three"), QByteArray("polled-etag"));
        QTRY_VERIFY(job.isNull());
    }

    void ordinaryErrorGoesOn()
    {
        QStringList polled;
        auto *job
            = new ScriptedCleanupPollsJob({ poll("bad"), poll("good") }, _account, _journal.data(), _dir->path() + "/");
        job->_polled = &polled;
        job->_answers.insert("bad", { SyncFileItem::ItemFailure, "Invalid JSON reply from the poll URL", {} });
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(aborted.count(), 0);
        QCOMPARE(polled.size(), 2);
        QCOMPARE(etagOf("bad"), QByteArray("old-etag"));
        QCOMPARE(etagOf("good"), QByteArray("polled-etag"));
        SyncJournalFileRecord rec;
        QVERIFY(_journal->getFileRecord(QString("good"), &rec));
        QCOMPARE(rec._fileId, QByteArray("fid-good"));
    }

    void fatalErrorAborts()
    {
        QStringList polled;
        auto *job = new ScriptedCleanupPollsJob(
            { poll("first"), poll("second") }, _account, _journal.data(), _dir->path() + "/");
        job->_polled = &polled;
        job->_answers.insert("first", { SyncFileItem::FatalFailure, "Connection refused", {} });
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(aborted.wait(5000));
        QCOMPARE(aborted.at(0).at(0).toString(), QString("Connection refused"));
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 0);
        QCOMPARE(polled.size(), 1);
    }

    void journalWriteFailureAborts()
    {
        auto *job = new ScriptedCleanupPollsJob({ poll("f") }, _account, _journal.data(), _dir->path() + "/");
        // The journal becomes unusable while the poll runs.
        job->_answers.insert("f", { SyncFileItem::Succeeded, QString(), [this] {
                                       _journal->close();
                                       QDir(dbDir()).removeRecursively();
                                   } });
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        QSignalSpy aborted(job, &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(aborted.wait(5000));
        QCOMPARE(aborted.at(0).at(0).toString(), QString("Error writing metadata to the database"));
        QCOMPARE(finished.count(), 0);
    }

    // The built-in poll request asks the server and settles the pending upload from its answer.
    void builtInPollRequest()
    {
        FakeServer server;
        server.on("GET", "/remote.php/poll/pending",
            HttpResponse::ok(R"({"unfinished": false, "etag": "server-etag", "fileid": "00000042inst1"})"));
        _account = makeFakeAccount(&server);
        QPointer<CleanupPollsJob> job
            = new CleanupPollsJob({ poll("pending") }, _account, _journal.data(), _dir->path() + "/");
        QSignalSpy finished(job.data(), &CleanupPollsJob::finished);
        QSignalSpy aborted(job.data(), &CleanupPollsJob::aborted);
        job->start();
        QVERIFY(finished.wait(5000));
        QCOMPARE(aborted.count(), 0);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().at(0).url, QUrl("https://fake.example/remote.php/poll/pending"));
        QCOMPARE(etagOf("pending"), QByteArray("server-etag"));
        QVERIFY(_journal->getPollInfos().isEmpty());
        QTRY_VERIFY(job.isNull());
    }
};

QTEST_GUILESS_MAIN(TestCleanupPolls)
#include "tst_cleanuppolls.moc"
