#pragma once

#include "account.h"
#include "determineauthtypejob.h"
#include "wizardcommon.h"

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QWizard>

namespace Brelo {

class AbstractCredentials;
class AbstractCredentialsWizardPage;
class VerdaneSetupPage;
class VerdaneHttpCredsPage;
class VerdaneOAuthCredsPage;
class Flow2AuthCredsPage;
class WebViewPage;
class VerdaneAdvancedSetupPage;
class VerdaneWizardResultPage;

/**
 * The dialog in which a new account is set up. It owns the setup pages, routes between them by
 * the detected login method and turns what happens on them into signals for the setup
 * controller, which does all server work and answers through the public slots.
 */
class VerdaneWizard : public QWizard {
    Q_OBJECT
public:
    enum LogType {
        LogPlain = 0,
        LogParagraph = 1,
    };

    explicit VerdaneWizard(QWidget *parent = nullptr);

    void setAccount(AccountPtr account);
    AccountPtr account() const;
    void setVelkUrl(const QString &url);
    bool registration() const { return _registration; }
    void setRegistration(bool on) { _registration = on; }

    QString velkUrl() const;
    QString localFolder() const;
    QStringList selectiveSyncBlacklist() const;
    bool isConfirmBigFolderChecked() const;

    void enableFinishOnResultWidget(bool enable);
    void displayError(const QString &msg, bool retryHTTPonly);
    // A new credentials object of the chosen credentials page, owned by the caller; null while
    // no credentials page is chosen.
    AbstractCredentials *getCredentials() const;

    // The setup log, for the controller's final report.
    QStringList setupLog() const { return _setupLog; }

    // Filled by the client certificate import of the address page; the credentials pages hand
    // them to the credentials they create.
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;

public slots:
    void setAuthType(DetermineAuthTypeJob::AuthType type);
    void setRemoteFolder(const QString &remoteFolder);
    void appendToConfigurationLog(const QString &msg, LogType type = LogParagraph);
    void slotCurrentPageChanged(int id);
    void successfulStep();

signals:
    void clearPendingRequests();
    void determineAuthType(const QString &url);
    void connectToVelkUrl(const QString &url);
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    // Emitted once per run: when the result page is reached (Accepted) or the dialog is closed.
    void basicSetupFinished(int result);
    void skipFolderConfiguration();

private:
    AccountPtr _account;
    VerdaneSetupPage *_setupPage;
    VerdaneHttpCredsPage *_httpCredsPage;
    VerdaneOAuthCredsPage *_browserCredsPage;
    Flow2AuthCredsPage *_flow2CredsPage;
    VerdaneAdvancedSetupPage *_advancedSetupPage;
    VerdaneWizardResultPage *_resultPage;
    WebViewPage *_webViewPage;
    AbstractCredentialsWizardPage *_credentialsPage = nullptr;
    QStringList _setupLog;
    bool _registration = false;
};

} // namespace Brelo
