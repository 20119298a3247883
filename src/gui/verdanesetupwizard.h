#pragma once

#include "account.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QWidget;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcVerdaneSetupWizard)

class AccountState;
class VerdaneWizard;

/**
 * Runs the setup of a new account: finds the server behind the address the user typed, detects
 * its login method, tests the login, creates the local and the remote folder and hands the
 * account and its first sync folder to the registry and the folder manager. It owns the setup
 * dialog and answers the dialog's signals; one setup runs at a time in the process.
 */
class VerdaneSetupWizard : public QObject {
    Q_OBJECT
public:
    ~VerdaneSetupWizard() override;

    static void runWizard(QObject *receiver, const char *slot, QWidget *parent = nullptr);
    static bool bringWizardToFrontIfVisible();

    // Time limits of the discovery requests; tests shorten them, the program keeps the defaults.
    struct Timeouts {
        int httpsStatusMs = 30000;
        int httpStatusMs = 10000;
        int redirectProbeMs = 2000;
    };
    static void setTimeouts(const Timeouts &timeouts);

    // The dialog of the running setup, null when none runs.
    static VerdaneWizard *runningWizard();

    static bool checkDowngradeAdvised(QNetworkReply *reply);

    // How many redirects of the authenticated test are followed before it counts as misconfigured.
    static constexpr int maxAuthRedirects = 5;

signals:
    void verdaneWizardDone(int result);

public slots:
    void slotCheckServer(const QString &url);
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);
    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &url, const QJsonObject &info);
    void slotNoServerFound(QNetworkReply *reply);
    void slotNoServerFoundTimeout(const QUrl &url);
    void slotDetermineAuthType();
    void slotConnectToVelkUrl(const QString &url);
    void slotAuthError();
    void slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void slotRemoteFolderExists(QNetworkReply *reply);
    void slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error);
    void slotAssistantFinished(int result);
    void slotSkipFolderConfiguration();

private:
    explicit VerdaneSetupWizard(QObject *parent = nullptr);

    void startWizard();
    void startStatusCheck(const char *notFoundSlot);
    void testVerdaneConnect();
    void createRemoteFolder();
    void finalizeSetup(bool success);
    bool ensureStartFromScratch(const QString &localFolder);
    AccountState *applyAccountChanges();
    bool authRedirectAllowed(const QUrl &target) const;

    VerdaneWizard *_verdaneWizard;
    QString _remoteFolder;
    // Set once a status check over https found the server: a plain-http retry is then never offered.
    bool _httpsServerFound = false;
    int _authRedirects = 0;
};

} // namespace Brelo
