#pragma once

#include "remotepermissions.h"

#include <QMap>
#include <QStringList>
#include <QUrl>
#include <QWizardPage>

#include <memory>

namespace Ui {
class VerdaneAdvancedSetupPage;
}

class QProgressIndicator;

namespace Brelo {

class VerdaneWizard;

/**
 * Local folder, sync everything or a selection, the confirmation limits for new folders and what
 * to do with a local folder that is not empty. Confirming asks the controller to create the
 * folders; the page stays until it reports success.
 */
class VerdaneAdvancedSetupPage : public QWizardPage {
    Q_OBJECT
public:
    VerdaneAdvancedSetupPage();
    ~VerdaneAdvancedSetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override;
    bool validatePage() override;
    QString localFolder() const;
    QStringList selectiveSyncBlacklist() const;
    bool isConfirmBigFolderChecked() const;
    void setRemoteFolder(const QString &remoteFolder);
    void directoriesCreated();

    qint64 remoteSize() const { return _rSize; }
    qint64 selectedSize() const { return _rSelectedSize; }

signals:
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);

public slots:
    void setErrorString(const QString &err);

private slots:
    void slotSelectFolder();
    void slotSyncEverythingClicked();
    void slotSelectiveSyncClicked();
    void slotQuotaRetrieved(const QVariantMap &result);
    void slotSetDefaultBlackList(const QStringList &list, const QMap<QString, Brelo::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);

private:
    VerdaneWizard *verdaneWizard() const;
    QUrl serverUrl() const;
    void setupCustomization();
    void updateStatus();
    void startSpinner();
    void stopSpinner();
    void setDefaultBlackList();
    void recursiveSetDefaultBlackList(const QString &path);
    qint64 availableLocalSpace() const;
    QString checkLocalSpace(qint64 remoteSize) const;
    qint64 sizeOfChoice() const;

    std::unique_ptr<::Ui::VerdaneAdvancedSetupPage> _ui;
    bool _checking = false;
    bool _created = false;
    bool _localFolderValid = false;
    QProgressIndicator *_progressIndi;
    QString _remoteFolder;
    QStringList _selectiveSyncBlacklist;
    qint64 _rSize = -1;
    qint64 _rSelectedSize = -1;
};

} // namespace Brelo
