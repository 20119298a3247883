#include "nsisupdater.h"
#include "accessmanager.h"
#include "configfile.h"
#include "theme.h"
#include "updatersettings.h"
#include "utility.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

namespace Brelo {

NSISUpdater::NSISUpdater(const QUrl &url)
    : VelkUpdater(url)
{
}

NSISUpdater::~NSISUpdater() = default;

QString NSISUpdater::installerFolder()
{
    const QString folder = QDir(ConfigFile().configPath()).filePath(QStringLiteral("installers"));
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

QString NSISUpdater::installerFileName(const QUrl &downloadUrl)
{
    QString name = downloadUrl.fileName(QUrl::FullyDecoded);
    for (QChar &c : name) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('_');
        if (!plain)
            c = QLatin1Char('_');
    }
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    name.truncate(200);
    return name.isEmpty() ? QStringLiteral("installer") : name;
}

NSISUpdater::UpdateState NSISUpdater::updateStateOnStart()
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    const QString updateFile = settings.value(QLatin1String(updateAvailableC)).toString();
    if (updateFile.isEmpty() || !QFileInfo::exists(updateFile))
        return NoUpdate;

    if (settings.value(QLatin1String(autoUpdateAttemptedC)).toBool()) {
        // The installer ran in an earlier session; whether it worked shows in the running version.
        settings.remove(QLatin1String(autoUpdateAttemptedC));
        settings.remove(QLatin1String(updateAvailableC));
        QFile::remove(updateFile);
        if (!updateSucceeded()) {
            settings.setValue(
                QLatin1String(autoUpdateFailedVersionC), settings.value(QLatin1String(updateTargetVersionC)));
            settings.remove(QLatin1String(updateTargetVersionC));
            return UpdateFailed;
        }
        settings.remove(QLatin1String(updateTargetVersionC));
        settings.remove(QLatin1String(autoUpdateFailedVersionC));
        return NoUpdate;
    }
    return settings.contains(QLatin1String(autoUpdateFailedVersionC)) ? NoUpdate : UpdateAvailable;
}

bool NSISUpdater::handleStartup()
{
    switch (updateStateOnStart()) {
    case UpdateAvailable:
        return performUpdate();
    case UpdateFailed:
        _showFallbackMessage = true;
        return false;
    case NoUpdate:
    default:
        return false;
    }
}

void NSISUpdater::versionInfoArrived(const UpdateInfo &info)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    const qint64 infoVersion = Helper::stringVersionToInt(info.version());
    const qint64 seenVersion = Helper::stringVersionToInt(settings.value(QLatin1String(seenVersionC)).toString());
    const qint64 currentVersion = Helper::currentVersionToInt();
    if (info.version().isEmpty() || infoVersion <= currentVersion || infoVersion <= seenVersion) {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(NoUpdateFound);
        return;
    }

    const QString url = info.downloadUrl();
    const qint64 failedVersion
        = Helper::stringVersionToInt(settings.value(QLatin1String(autoUpdateFailedVersionC)).toString());
    if (url.isEmpty() || _showFallbackMessage || infoVersion == failedVersion)
        showDialog(info);
    if (url.isEmpty())
        return;

    _targetFile = QDir(installerFolder()).filePath(installerFileName(QUrl(url)));
    if (QFile::exists(_targetFile)) {
        setDownloadState(InstallerReady);
        return;
    }
    QNetworkRequest request { QUrl(url) };
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = accessManager()->get(request);
    connect(reply, &QIODevice::readyRead, this, &NSISUpdater::slotWriteFile);
    connect(reply, &QNetworkReply::finished, this, &NSISUpdater::slotDownloadFinished);
    setDownloadState(InstallerDownloading);
    _file = std::make_unique<QTemporaryFile>();
    _file->setAutoRemove(true);
    _file->open();
}

void NSISUpdater::slotWriteFile()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (reply && _file && _file->isOpen())
        _file->write(reply->readAll());
}

void NSISUpdater::slotDownloadFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError || !_file) {
        setDownloadState(InstallerDownloadFailed);
        return;
    }

    const QUrl url = reply->url();
    _file->write(reply->readAll());
    const bool flushed = _file->flush();
    _file->close();
    // A failed copy must not leave a half-written installer to be offered at the next start.
    const QString partial = _targetFile + QStringLiteral(".part");
    QFile::remove(partial);
    if (!flushed || !QFile::copy(_file->fileName(), partial) || !QFile::rename(partial, _targetFile)) {
        qCWarning(lcUpdater) << "Could not store the downloaded installer as" << _targetFile;
        QFile::remove(partial);
        setDownloadState(InstallerDownloadFailed);
        return;
    }
    QFile::setPermissions(_targetFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    settings.setValue(QLatin1String(updateTargetVersionC), updateInfo().version());
    settings.setValue(QLatin1String(updateAvailableC), _targetFile);
    settings.sync();
    setDownloadState(InstallerReady);
    qCInfo(lcUpdater) << "Downloaded" << url.toString() << "to" << _targetFile;
}

void NSISUpdater::slotSetSeenVersion()
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    settings.setValue(QLatin1String(seenVersionC), updateInfo().version());
}

void NSISUpdater::showDialog(const UpdateInfo &info)
{
    auto *dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->setObjectName(QStringLiteral("updateDialog"));

    const QIcon infoIcon = dialog->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    const int iconSize = dialog->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    dialog->setWindowIcon(infoIcon);
    dialog->setWindowTitle(tr("New Version Available"));

    auto *layout = new QVBoxLayout(dialog);
    auto *row = new QHBoxLayout;
    layout->addLayout(row);
    auto *icon = new QLabel(dialog);
    icon->setFixedSize(iconSize, iconSize);
    icon->setPixmap(infoIcon.pixmap(iconSize));
    row->addWidget(icon);

    auto *label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("updateText"));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setText(tr("<p>A new version of the %1 Client is available.</p>"
                      "<p><b>%2</b> is available for download. The installed version is %3.</p>")
                       .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(info.versionString()),
                           Utility::escape(clientVersion())));
    row->addWidget(label);

    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *skip = buttons->addButton(tr("Skip this version"), QDialogButtonBox::ResetRole);
    QPushButton *reject = buttons->addButton(tr("Skip this time"), QDialogButtonBox::AcceptRole);
    QPushButton *getUpdate = buttons->addButton(tr("Get update"), QDialogButtonBox::AcceptRole);
    skip->setObjectName(QStringLiteral("skipVersionButton"));
    reject->setObjectName(QStringLiteral("skipTimeButton"));
    getUpdate->setObjectName(QStringLiteral("getUpdateButton"));
    connect(skip, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(skip, &QAbstractButton::clicked, this, &NSISUpdater::slotSetSeenVersion);
    connect(reject, &QAbstractButton::clicked, dialog, &QDialog::reject);
    connect(getUpdate, &QAbstractButton::clicked, dialog, &QDialog::accept);
    connect(getUpdate, &QAbstractButton::clicked, this, &VelkUpdater::slotOpenUpdateUrl);
    layout->addWidget(buttons);

    dialog->show();
}

}
