#pragma once

#include "obrisksynclib.h"
#include "syncresult.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QVariant>

class QPaintDevice;

namespace Brelo {

/**
 * Branding and feature answers of the library and the program: names, version texts, icons,
 * colours, addresses, wizard options and the OAuth2 client values.
 *
 * One theme exists per process, always the brand's subclass (see instance()). The value answers
 * keep no state and may be asked from any thread; icons, pixmaps and colours belong to the GUI thread.
 */
class OBRISKSYNC_EXPORT Theme : public QObject {
    Q_OBJECT
public:
    enum CustomMediaType { velkSetupTop = 0, velkSetupSide, velkSetupBottom, velkSetupResultTop };

    enum UserIDType { UserIDUserName = 0, UserIDEmail, UserIDCustom };

    static Theme *instance();
    ~Theme() override;

    virtual QString appNameGUI() const;
    virtual QString appName() const;
    virtual QString configFileName() const;
    virtual QIcon syncStateIcon(SyncResult::Status status, bool forTray = false, bool trayMenuOpen = false) const;
    virtual QIcon folderDisabledIcon() const;
    virtual QIcon folderOfflineIcon(bool forTray = false, bool trayMenuOpen = false) const;
    virtual QIcon applicationIcon() const;
    virtual QIcon personFolderIcon() const;
    virtual QIcon sharedFolderIcon() const;
    virtual QIcon systemsharedFolderIcon() const;
    virtual QIcon externalFolderIcon() const;
    virtual QString statusHeaderText(SyncResult::Status status) const;
    virtual QString version() const;
    virtual bool singleSyncFolder() const;
    virtual bool multiAccount() const;
    virtual QString helpUrl() const;
    virtual QString conflictHelpUrl() const;
    virtual QString overrideServerUrl() const;
    virtual QString forceConfigAuthType() const;
    virtual QString defaultServerFolder() const;
    virtual QString defaultClientFolder() const;
    virtual QString enforcedLocale() const;
    virtual QVariant customMedia(CustomMediaType type);
    virtual QColor wizardHeaderTitleColor() const;
    virtual QColor wizardHeaderBackgroundColor() const;
    virtual QPixmap wizardHeaderLogo() const;
    virtual QPixmap wizardHeaderBanner() const;
    virtual QString about() const;
    virtual QString updateCheckUrl() const;
    virtual bool wizardSelectiveSyncDefaultNothing() const;
    // Megabytes.
    virtual qint64 newBigFolderSizeLimit() const;
    virtual bool wizardHideFolderSizeLimitCheckbox() const;
    virtual bool wizardHideExternalStorageConfirmationCheckbox() const;
    virtual QString webDavPath() const;
    virtual QString webDavPathNonShib() const;
    virtual bool linkSharing() const;
    virtual bool userGroupSharing() const;
    virtual bool forceSystemNetworkProxy() const;
    virtual UserIDType userIDType() const;
    virtual QString customUserID() const;
    virtual QString userIDHint() const;
    virtual QString wizardUrlPostfix() const;
    virtual QString wizardUrlHint() const;
    virtual QString quotaBaseFolder() const;
    // The brand's OAuth2 client registration on its server; configuration, not code.
    virtual QString oauthClientId() const;
    virtual QString oauthClientSecret() const;
    virtual QString versionSwitchOutput() const;
    virtual QIcon uiThemeIcon(const QString &fileName, bool darkBackground) const;

    // Icon by name: the platform theme first, then the compiled-in resources of every size.
    QIcon themeIcon(const QString &name, bool forTray = false, bool trayMenuOpen = false) const;
    QString systrayIconFlavor(bool mono, bool trayMenuOpen = false) const;
    void setSystrayUseMonoIcons(bool mono);
    bool systrayUseMonoIcons() const;
    bool monoIconsAvailable() const;

    // The "@2x" variant of a file on high-density screens, when it exists.
    static QString hidpiFileName(const QString &fileName, QPaintDevice *device = nullptr);

    QString gitSHA1() const;

    static bool isDarkColor(const QColor &color);
    static QColor getBackgroundAwareLinkColor(const QColor &background);
    static QColor getBackgroundAwareLinkColor();
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &background);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);
    static QIcon createColorAwareIcon(const QString &fileName, const QPalette &palette);
    static QIcon createColorAwareIcon(const QString &fileName);
    static QPixmap createColorAwarePixmap(const QString &fileName, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &fileName);

signals:
    void systrayUseMonoIconsChanged(bool mono);

protected:
    Theme();

private:
    Q_DISABLE_COPY(Theme)

    bool _mono = false;
    mutable QHash<QString, QIcon> _iconCache;
};

} // namespace Brelo
