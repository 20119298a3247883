// The installer-downloading updater: what a start does with an installer left from an earlier
// run, when an installer is run at all, and the download from the loopback server's feed.

#include "configfile.h"
#include "installersignature.h"
#include "nsisupdater.h"
#include "scriptedprompter.h"
#include "testserver.h"
#include "testutils.h"
#include "theme.h"
#include "updatersettings.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// The search asks for visibility as well as the object name, so a dialog that was hidden but not
// yet deleted counts as gone. The tests use a null result to show that no dialog was offered.
QDialog *updateDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("updateDialog") && w->isVisible())
            return qobject_cast<QDialog *>(w);
    }
    return nullptr;
}

// Each pass deletes one dialog and searches again instead of walking a saved list, because a
// deletion changes the application's set of top-level widgets. The loop ends once the search
// returns null.
void closeDialogs()
{
    while (QDialog *dialog = updateDialog())
        delete dialog;
}

}

class TestUpdaterInstaller : public QObject {
    Q_OBJECT

    TestServer _server;
    // Replaced before each test row, so settings and installers written by one row are not there
    // for the next.
    std::unique_ptr<QTemporaryDir> _confDir;
    std::unique_ptr<ScriptedPrompter> _prompter;

    // Each call opens the config file of the directory set in init(). Destroying the returned
    // object writes pending changes out, so a one-line settings()->setValue(...) has reached the
    // file by the end of the statement.
    std::unique_ptr<QSettings> settings()
    {
        return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat);
    }

    // An "installer" that records its arguments beside itself when it is run.
    QString writeInstaller(const QString &name)
    {
        const QString path = _confDir->filePath(name);
        const QString marker = path + QStringLiteral(".ran");
        // The script joins its arguments with blanks and ends with a newline, so a start with /S
        // and /launch leaves "/S /launch" and a newline in the marker. The single quotes keep a
        // marker path with blanks in one piece.
        TestUtils::writeFile(path, QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(marker).toUtf8());
        // The execute bit lets the script be started as a program. Without it a missing marker
        // would say nothing about whether a start was held back.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // The arguments select the kind of feed. An empty downloadFile leaves out the download
    // address, and a null installerContent names a file without giving the server any content for
    // it, which is how the failing download is set up.
    void serveFeed(const QString &version, const QString &downloadFile, const QString &installerContent = QString())
    {
        QString xml
            = QStringLiteral("<verdaneclient><version>%1</version><versionstring>Obrisk &lt;%1&gt;</versionstring>"
                             "<web>https://example.invalid/release</web>")
                  .arg(version);
        // The address is fully encoded before it goes into the XML, so the blank in "Obrisk
        // 2.8.exe" travels as %20.
        if (!downloadFile.isEmpty())
            xml += QStringLiteral("<downloadurl>%1</downloadurl>")
                       .arg(_server.url(QStringLiteral("updates/files/") + downloadFile).toString(QUrl::FullyEncoded));
        xml += QStringLiteral("</verdaneclient>");
        QJsonObject args { { "feed", xml } };
        // The test is for null, not for empty: an empty but non-null string would still register a
        // file, with no bytes in it.
        if (!installerContent.isNull())
            args[QStringLiteral("files")] = QJsonObject { { downloadFile, installerContent } };
        QVERIFY(_server.control(QStringLiteral("updates"), args).isObject());
    }

    // Counts the logged requests below /updates/files/, so requests for the feed itself do not add
    // to it. init() clears the log, which makes the number belong to the current row alone.
    int downloads()
    {
        int n = 0;
        for (const QJsonValue &entry : _server.requestLog())
            n += entry[QStringLiteral("path")].toString().startsWith(QLatin1String("/updates/files/"));
        return n;
    }

    // Starts a check and runs the event loop until neither the feed request nor an installer
    // download is in progress. It returns false after 20 seconds. The state is tested before any
    // waiting, so this relies on checkForUpdate() having entered a running state by the time it
    // returns.
    static bool settle(NSISUpdater &updater)
    {
        updater.checkForUpdate();
        return QTest::qWaitFor(
            [&] {
                const int s = updater.downloadState();
                return s != VelkUpdater::CheckRunning && s != VelkUpdater::InstallerDownloading;
            },
            20000);
    }

private slots:
    void initTestCase() { QVERIFY2(_server.start(), qPrintable(_server.errorString())); }
    void init()
    {
        // The assignment destroys the previous row's directory together with its files. The config
        // directory must then be pointed at the new one before anything reads or writes settings.
        _confDir = std::make_unique<QTemporaryDir>();
        QVERIFY(ConfigFile::setConfDir(_confDir->path()));
        _prompter = std::make_unique<ScriptedPrompter>();
        InstallerSignature::setCheck({});
        QVERIFY(_server.clearLog());
    }
    void cleanup()
    {
        // Runs after failed rows too, so a dialog left open by one cannot be mistaken for an offer
        // made in the next.
        closeDialogs();
        // A check installed by a test captures that test's local variables by reference, so it
        // must not stay installed once the function has returned.
        InstallerSignature::setCheck({});
        _prompter.reset();
    }

    // The rows fix how an address becomes a local file name: only the last path segment counts,
    // leading dots go, other unsuitable characters become underscores, and "installer" stands in
    // when nothing is left.
    void installerFileName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "https://d.example/dl/Obrisk-2.8.0.exe"
                               << "Obrisk-2.8.0.exe";
        // Decoding gives "../../.bashrc". What follows the last slash is ".bashrc", and dropping
        // the leading dot leaves "bashrc", so the name can neither climb out of the folder nor be
        // hidden.
        QTest::newRow("encoded slashes") << "https://d.example/dl/..%2F..%2F.bashrc"
                                         << "bashrc";
        QTest::newRow("hidden file") << "https://d.example/dl/.profile"
                                     << "profile";
        QTest::newRow("only dots") << "https://d.example/dl/.."
                                   << "installer";
        QTest::newRow("no last segment") << "https://d.example/dl/"
                                         << "installer";
        // The segment decodes to "a b;rm -rf.exe". The two blanks and the semicolon each turn into
        // an underscore, while the hyphen and the dot stay.
        QTest::newRow("blanks and shell characters") << "https://d.example/a%20b%3Brm%20-rf.exe"
                                                     << "a_b_rm_-rf.exe";
        QTest::newRow("query is not part of the name") << "https://d.example/get?file=../x"
                                                       << "get";
    }
    void installerFileName()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(NSISUpdater::installerFileName(QUrl(url)), name);
    }

    void startup_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<bool>("attempted");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("failedBefore");
        QTest::addColumn<bool>("installs");
        QTest::addColumn<bool>("fileKept");
        QTest::addColumn<QString>("failedAfter");

        QTest::newRow("installer named but gone") << false << false << "2.8"
                                                  << "" << false << false << "";
        QTest::newRow("install did not take") << true << true << "2.8"
                                              << "" << false << false << "2.8";
        // The target equals the running version, so the attempt worked: the installer is removed
        // and the older failure mark for 2.6 is cleared.
        QTest::newRow("install took") << true << true << "2.7.0.5"
                                      << "2.6" << false << false << "";
        QTest::newRow("installer waiting") << true << false << "2.8"
                                           << "" << true << true << "";
        // The target matches the remembered failure, so the installer is not started again by
        // itself. The file and the mark both stay.
        QTest::newRow("waiting, but that version failed") << true << false << "2.8"
                                                          << "2.8" << false << true << "2.8";
        QTest::newRow("waiting, but already installed") << true << false << "2.7.0.5"
                                                        << "" << false << true << "";
    }
    void startup()
    {
        QFETCH(bool, fileExists);
        QFETCH(bool, attempted);
        QFETCH(QString, target);
        QFETCH(QString, failedBefore);
        QFETCH(bool, installs);
        QFETCH(bool, fileKept);
        QFETCH(QString, failedAfter);

        const QString installer = writeInstaller(QStringLiteral("setup.exe"));
        if (!fileExists)
            QFile::remove(installer);
        {
            // The inner scope destroys this object, and so writes the values out, before the
            // updater looks at them.
            auto s = settings();
            s->setValue(QLatin1String(updateAvailableC), installer);
            s->setValue(QLatin1String(updateTargetVersionC), target);
            if (attempted)
                s->setValue(QLatin1String(autoUpdateAttemptedC), true);
            if (!failedBefore.isEmpty())
                s->setValue(QLatin1String(autoUpdateFailedVersionC), failedBefore);
        }

        NSISUpdater updater(_server.url(QStringLiteral("updates/feed")));
        QCOMPARE(updater.handleStartup(), installs);
        QCOMPARE(QFile::exists(installer), fileKept);
        auto s = settings();
        QCOMPARE(s->value(QLatin1String(autoUpdateFailedVersionC)).toString(), failedAfter);
        // A recorded attempt is settled by one start whichever way it went, so both the installer
        // path and its target must be gone afterwards.
        if (attempted) {
            QVERIFY(!s->contains(QLatin1String(updateAvailableC)));
            QVERIFY(!s->contains(QLatin1String(updateTargetVersionC)));
        }
        QCOMPARE(_prompter->messages.size(), installs ? 1 : 0);
        if (installs) {
            const QString app = Theme::instance()->appNameGUI();
            QCOMPARE(_prompter->messages[0].title, QStringLiteral("New %1 Update Ready").arg(app));
            QVERIFY(_prompter->messages[0].text.startsWith(
                QStringLiteral("A new update for %1 is about to be installed.").arg(app)));
            // The install was started as far as this platform goes: recorded, but not run unsigned.
            QVERIFY(s->value(QLatin1String(autoUpdateAttemptedC)).toBool());
            // A started process would need a moment to write its marker, so looking at once would
            // prove nothing.
            QTest::qWait(200);
            QVERIFY(!QFile::exists(installer + QStringLiteral(".ran")));
        }
    }

    void installerRunsOnlyWhenItsSignatureIsAccepted_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }
    void installerRunsOnlyWhenItsSignatureIsAccepted()
    {
        QFETCH(bool, accepted);
        const QString installer = writeInstaller(QStringLiteral("setup.exe"));
        QStringList checked;
        // Replaces the platform's check and notes each path it is asked about, so the test sees
        // both the question and the effect of the answer.
        InstallerSignature::setCheck([&](const QString &path) {
            checked << path;
            return accepted;
        });
        settings()->setValue(QLatin1String(updateAvailableC), installer);

        NSISUpdater updater(_server.url(QStringLiteral("updates/feed")));
        // Calls the start directly, past the decisions in handleStartup(), so that the signature
        // answer is the one thing that differs between the rows.
        updater.slotStartInstaller();
        QCOMPARE(checked, QStringList { installer });
        // The attempt is recorded for a refused installer as well as for an accepted one.
        QVERIFY(settings()->value(QLatin1String(autoUpdateAttemptedC)).toBool());
        const QString marker = installer + QStringLiteral(".ran");
        if (accepted) {
            // The shell creates the marker when it sets up the redirection, before echo has
            // written to it. Waiting for a size above zero keeps the next line from reading an
            // empty file.
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(marker) && QFile(marker).size() > 0; }, 10000));
            QCOMPARE(TestUtils::readFile(marker), QByteArray("/S /launch\n"));
        } else {
            QTest::qWait(300);
            QVERIFY(!QFile::exists(marker));
        }
    }

    void platformRefusesEveryInstaller()
    {
        // No publisher signature exists here to check against; a real installer is never run.
        QVERIFY(!InstallerSignature::accepted(writeInstaller(QStringLiteral("setup.exe"))));
    }

    void downloadIsKeptPrivatelyAndReused()
    {
        serveFeed(QStringLiteral("2.8"), QStringLiteral("Obrisk 2.8.exe"), QStringLiteral("installer bytes"));
        NSISUpdater updater(_server.url(QStringLiteral("updates/feed")));
        // The spy is connected before the check starts, so an early announcement is not missed.
        QSignalSpy announced(&updater, &VelkUpdater::newUpdateAvailable);
        QVERIFY(settle(updater));
        QCOMPARE(updater.downloadState(), int(VelkUpdater::InstallerReady));
        QCOMPARE(announced.count(), 1);
        QVERIFY(updateDialog() == nullptr);

        const QString folder = NSISUpdater::installerFolder();
        QVERIFY(folder.startsWith(_confDir->path()));
        // In Qt's permission flags the two lowest hex digits hold the group's and the others'
        // rights. The mask 0x0077 must therefore give nothing, which leaves the folder to its
        // owner.
        QCOMPARE(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
        const QString stored = folder + QStringLiteral("/Obrisk_2.8.exe");
        QCOMPARE(TestUtils::readFile(stored), QByteArray("installer bytes"));
        // The exact listing also shows that no partial or temporary file remains beside the
        // finished installer.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList { "Obrisk_2.8.exe" });
        QCOMPARE(settings()->value(QLatin1String(updateAvailableC)).toString(), stored);
        QCOMPARE(settings()->value(QLatin1String(updateTargetVersionC)).toString(), QStringLiteral("2.8"));
        QCOMPARE(downloads(), 1);

        // A second updater finds the installer there and does not fetch it again.
        NSISUpdater again(_server.url(QStringLiteral("updates/feed")));
        QVERIFY(settle(again));
        QCOMPARE(again.downloadState(), int(VelkUpdater::InstallerReady));
        QCOMPARE(downloads(), 1);
    }

    // The feed names missing.exe but the server was given no content for it. The failure must
    // leave neither a file nor a settings entry that a later start could pick up, and the status
    // text falls back to the web address in the feed.
    void failedDownloadLeavesNothingToInstall()
    {
        serveFeed(QStringLiteral("2.8"), QStringLiteral("missing.exe"));
        NSISUpdater updater(_server.url(QStringLiteral("updates/feed")));
        QVERIFY(settle(updater));
        QCOMPARE(updater.downloadState(), int(VelkUpdater::InstallerDownloadFailed));
        QVERIFY(QDir(NSISUpdater::installerFolder()).entryList(QDir::Files).isEmpty());
        QVERIFY(!settings()->contains(QLatin1String(updateAvailableC)));
        QVERIFY(updater.statusString().contains(QLatin1String("<a href='https://example.invalid/release'>")));
    }

    void feedWithoutInstallerShowsTheDialog()
    {
        serveFeed(QStringLiteral("2.8"), QString());
        NSISUpdater updater(_server.url(QStringLiteral("updates/feed")));
        updater.checkForUpdate();
        QVERIFY(QTest::qWaitFor([] { return updateDialog() != nullptr; }, 20000));
        QDialog *dialog = updateDialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("New Version Available"));
        // The feed carries the name escaped, and reading the XML turns it into "Obrisk <2.8>". The
        // label shows rich text, so the name has to be escaped again or "<2.8>" would be taken for
        // a tag.
        const QString text = dialog->findChild<QLabel *>(QStringLiteral("updateText"))->text();
        QVERIFY2(text.contains(QLatin1String(
                     "<b>Obrisk &lt;2.8&gt;</b> is available for download. The installed version is 2.7.0.5.")),
            qPrintable(text));
        QCOMPARE(downloads(), 0);

        // Skipping this version stores it, and the same version is not offered again.
        dialog->findChild<QPushButton *>(QStringLiteral("skipVersionButton"))->click();
        QCOMPARE(settings()->value(QLatin1String(seenVersionC)).toString(), QStringLiteral("2.8"));
        // The same feed is asked again with 2.8 stored as seen, so the check must end as if there
        // were nothing new.
        QVERIFY(settle(updater));
        QCOMPARE(updater.downloadState(), int(VelkUpdater::NoUpdateFound));
        QVERIFY(updateDialog() == nullptr);
    }

    void failedInstallOffersTheDialogAndDownloadsAgain()
    {
        const QString old = writeInstaller(QStringLiteral("old.exe"));
        {
            auto s = settings();
            s->setValue(QLatin1String(updateAvailableC), old);
            s->setValue(QLatin1String(updateTargetVersionC), QStringLiteral("2.8"));
            s->setValue(QLatin1String(autoUpdateAttemptedC), true);
        }
        serveFeed(QStringLiteral("2.8"), QStringLiteral("setup.exe"), QStringLiteral("new bytes"));
        NSISUpdater updater(_server.url(QStringLiteral("updates/feed")));
        QVERIFY(!updater.handleStartup());
        QVERIFY(settle(updater));
        QCOMPARE(updater.downloadState(), int(VelkUpdater::InstallerReady));
        // A first download of a version stays silent, as downloadIsKeptPrivatelyAndReused() shows.
        // Here the offered version is the one that failed, so the user gets the dialog as well as
        // a newly fetched installer.
        QVERIFY(updateDialog() != nullptr);
        QCOMPARE(downloads(), 1);
    }
};

// With the widgets module in use this macro creates a QApplication, which the dialogs and the
// search over top-level widgets need.
QTEST_MAIN(TestUpdaterInstaller)
#include "tst_updaterinstaller.moc"
