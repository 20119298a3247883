/*
 * Implements the VerdaneWizard methods on a real QWizard with empty pages, so page order, fields
 * and the finished signal work as in any wizard. What callers pass in goes to one process-wide
 * VerdaneWizardRecord, and the credentials, blacklist and big-folder answers are read back from
 * it, so a test presets them before the controller asks. setAuthType and successfulStep move the
 * wizard on; reaching the result page ends it as accepted.
 */
#include "verdanewizarddouble.h"

#include "verdanewizard.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWizardPage>

VerdaneWizardRecord& VerdaneWizardRecord::instance()
{
    // One record outlives each wizard, so values from one test stay until reset() is called.
    static VerdaneWizardRecord record;
    return record;
}

namespace Brelo {

Q_LOGGING_CATEGORY(lcWizard, "pellarin.gui.wizard", QtInfoMsg)

namespace {
    // An empty page with the routing of the real one; page 0 and 6 carry the wizard's fields.
    class DoublePage : public QWizardPage {
    public:
        explicit DoublePage(int next)
            : _next(next)
        {
        }
        void addField(const QString& name, QWidget* widget)
        {
            // The first field creates the layout; later ones join it.
            if (!layout())
                new QVBoxLayout(this);
            layout()->addWidget(widget);
            registerField(name, widget);
        }
        // Routing is fixed per page; -1 marks the last page.
        int nextId() const override { return _next; }
        int _next;
    };
}

VerdaneWizard::VerdaneWizard(QWidget* parent)
    : QWizard(parent)
{
    auto server = new DoublePage(WizardCommon::PageHttpCreds);
    // The trailing asterisk makes the field mandatory and is not part of its name, so Next stays
    // disabled until a URL is set through "VelkUrl".
    server->addField(QStringLiteral("VelkUrl*"), new QLineEdit);
    setPage(WizardCommon::PageServerAddress, server);
    for (int id : { WizardCommon::PageHttpCreds, WizardCommon::PageOAuthCreds, WizardCommon::PageFlow2AuthCreds,
             WizardCommon::PageWebView })
        setPage(id, new DoublePage(WizardCommon::PageAdvancedSetup));
    auto advanced = new DoublePage(WizardCommon::PageWizardResult);
    advanced->addField(QStringLiteral("VelkSyncFromScratch"), new QCheckBox);
    setPage(WizardCommon::PageAdvancedSetup, advanced);
    setPage(WizardCommon::PageWizardResult, new DoublePage(-1));
    // Covers cancelling: the dialog's result code is passed on as it is.
    connect(this, &QDialog::finished, this, &VerdaneWizard::basicSetupFinished);
    connect(this, &QWizard::currentIdChanged, this, &VerdaneWizard::slotCurrentPageChanged);
}

void VerdaneWizard::setAccount(AccountPtr account) { _account = account; }
AccountPtr VerdaneWizard::account() const { return _account; }
void VerdaneWizard::setVelkUrl(const QString& url) { setField(QStringLiteral("VelkUrl"), url); }
QString VerdaneWizard::velkUrl() const { return field(QStringLiteral("VelkUrl")).toString().simplified(); }
QString VerdaneWizard::localFolder() const { return property("localFolder").toString(); }
QStringList VerdaneWizard::selectiveSyncBlacklist() const
{
    return VerdaneWizardRecord::instance().selectiveSyncBlacklist;
}
bool VerdaneWizard::isConfirmBigFolderChecked() const { return VerdaneWizardRecord::instance().confirmBigFolder; }
void VerdaneWizard::enableFinishOnResultWidget(bool enable) { VerdaneWizardRecord::instance().finishEnabled << enable; }
void VerdaneWizard::displayError(const QString& msg, bool retryHTTPonly)
{
    VerdaneWizardRecord::instance().errors << qMakePair(msg, retryHTTPonly);
}
AbstractCredentials* VerdaneWizard::getCredentials() const
{
    const auto& make = VerdaneWizardRecord::instance().credentials;
    return make ? make() : nullptr;
}

void VerdaneWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    VerdaneWizardRecord::instance().authTypes << type;
    // The server page routes to PageHttpCreds whatever type was recorded.
    next();
}
void VerdaneWizard::setRemoteFolder(const QString& remoteFolder)
{
    VerdaneWizardRecord::instance().remoteFolder = remoteFolder;
}
void VerdaneWizard::appendToConfigurationLog(const QString& msg, LogType)
{
    _setupLog << msg;
    VerdaneWizardRecord::instance().log << msg;
}
void VerdaneWizard::slotCurrentPageChanged(int id)
{
    if (id == WizardCommon::PageWizardResult) {
        // done() emits finished, so without this disconnect basicSetupFinished would be sent
        // twice.
        disconnect(this, &QDialog::finished, this, &VerdaneWizard::basicSetupFinished);
        emit basicSetupFinished(QDialog::Accepted);
        done(QDialog::Accepted);
    }
}
void VerdaneWizard::successfulStep()
{
    // The page id is noted before next() changes it.
    VerdaneWizardRecord::instance().successfulStepPages << currentId();
    next();
}

} // namespace Brelo
