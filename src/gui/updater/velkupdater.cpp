#include "velkupdater.h"
#include "accessmanager.h"
#include "configfile.h"
#include "guiprompter.h"
#include "installersignature.h"
#include "theme.h"
#include "updatersettings.h"
#include "utility.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>

namespace Brelo {

namespace {
    // The feed's texts end up inside rich text and a single-quoted href.
    QString richEscaped(const QString &text)
    {
        return Utility::escape(text).replace(QLatin1Char('\''), QLatin1String("&#39;"));
    }
}

VelkUpdater::VelkUpdater(const QUrl &url)
    : _updateUrl(url)
    , _accessManager(new AccessManager(this))
{
    _timeoutWatchdog.setParent(this);
    connect(&_timeoutWatchdog, &QTimer::timeout, this, &VelkUpdater::slotTimedOut);
}

void VelkUpdater::setDownloadState(DownloadState state)
{
    const int oldState = _state;
    _state = state;
    emit downloadStateChanged();
    if (_state == InstallerReady || (_state == NewVersionAnnounced && oldState != NewVersionAnnounced))
        emit newUpdateAvailable(tr("Update Check"), statusString());
}

QString VelkUpdater::statusString() const
{
    const QString version = richEscaped(_updateInfo.version());
    const QString web = richEscaped(_updateInfo.web());
    const QString appName = richEscaped(Theme::instance()->appNameGUI());
    switch (_state) {
    case NotChecked:
        return tr("Update status is unknown: Did not check for new updates.");
    case CheckRunning:
        return tr("Checking update server ...");
    case InstallerDownloading:
        return tr("Downloading version %1. Please wait ...").arg(version);
    case InstallerReady:
        return tr("%1 version %2 available. Restart application to start the update.").arg(appName, version);
    case InstallerDownloadFailed:
        return tr("Could not download update. Please click <a href='%1'>here</a> to download the update manually.")
            .arg(web);
    case CheckFailed:
        return tr("Could not check for new updates.");
    case NewVersionAnnounced:
        return tr("New %1 version %2 is available. Please click <a href='%3'>here</a> to download the update.")
            .arg(appName, version, web);
    case NoUpdateFound:
    default:
        return tr("No updates available. Your installation is at the latest version.");
    }
}

void VelkUpdater::checkForUpdate()
{
    QNetworkRequest request(_updateUrl);
    // A moved feed is followed, but never from https to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = _accessManager->get(request);
    _timeoutWatchdog.start(_watchdogInterval);
    connect(reply, &QNetworkReply::finished, this, &VelkUpdater::slotVersionInfoArrived);
    setDownloadState(CheckRunning);
}

void VelkUpdater::backgroundCheckForUpdate()
{
    switch (_state) {
    case NotChecked:
    case NoUpdateFound:
    case InstallerDownloadFailed:
    case CheckFailed:
        qCInfo(lcUpdater) << "Checking for available update";
        checkForUpdate();
        break;
    case InstallerReady:
        qCInfo(lcUpdater) << "Update is downloaded, skip new check.";
        break;
    case NewVersionAnnounced:
        qCInfo(lcUpdater) << "Update is only available through system, skip check.";
        break;
    default:
        break;
    }
}

void VelkUpdater::slotTimedOut()
{
    // The request goes on: an answer that comes late is still read.
    setDownloadState(CheckFailed);
}

void VelkUpdater::slotVersionInfoArrived()
{
    _timeoutWatchdog.stop();
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcUpdater).noquote().nospace() << "Failed to reach version check url: " << reply->errorString();
        setDownloadState(CheckFailed);
        return;
    }

    QByteArray body = reply->readAll();
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    bool ok = false;
    _updateInfo = UpdateInfo::parseString(QString::fromUtf8(body), &ok);
    if (ok) {
        versionInfoArrived(_updateInfo);
    } else {
        qCWarning(lcUpdater) << "Could not parse update information.";
        setDownloadState(CheckFailed);
    }
}

void VelkUpdater::slotOpenUpdateUrl()
{
    // The address comes from the network: only a web page may be opened, never a local file or
    // another program's scheme.
    const QUrl web(_updateInfo.web());
    const QString scheme = web.scheme().toLower();
    if (!web.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        qCWarning(lcUpdater) << "Not opening the update page, it is no web address:" << _updateInfo.web();
        return;
    }
    QDesktopServices::openUrl(web);
}

bool VelkUpdater::updateSucceeded() const
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    const qint64 target = Helper::stringVersionToInt(settings.value(QLatin1String(updateTargetVersionC)).toString());
    return Helper::currentVersionToInt() >= target;
}

bool VelkUpdater::performUpdate()
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    const QString updateFile = settings.value(QLatin1String(updateAvailableC)).toString();
    if (updateFile.isEmpty() || !QFileInfo::exists(updateFile) || updateSucceeded())
        return false;
    const QString appName = Theme::instance()->appNameGUI();
    GuiPrompter::instance()->message(nullptr, QMessageBox::Information, tr("New %1 Update Ready").arg(appName),
        tr("A new update for %1 is about to be installed. The updater may ask\n"
           "for additional privileges during the process.")
            .arg(appName),
        QMessageBox::Ok);
    slotStartInstaller();
    return true;
}

void VelkUpdater::slotStartInstaller()
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    const QString updateFile = settings.value(QLatin1String(updateAvailableC)).toString();
    settings.setValue(QLatin1String(autoUpdateAttemptedC), true);
    settings.sync();
    qCInfo(lcUpdater) << "Running updater" << updateFile;
    if (updateFile.isEmpty() || !InstallerSignature::accepted(updateFile)) {
        qCWarning(lcUpdater) << "The installer did not pass its signature check, not starting it:" << updateFile;
        return;
    }
    QProcess::startDetached(updateFile, { QStringLiteral("/S"), QStringLiteral("/launch") });
}

}
