#pragma once

#include <QWizardPage>

#include <memory>

namespace Ui {
class VerdaneWizardResultPage;
}

namespace Brelo {

// The last setup page: opens the local folder or the server in the browser.
class VerdaneWizardResultPage : public QWizardPage {
    Q_OBJECT
public:
    VerdaneWizardResultPage();
    ~VerdaneWizardResultPage() override;

    bool isComplete() const override;
    void initializePage() override;
    void setRemoteFolder(const QString &remoteFolder);

public slots:
    void setComplete(bool complete);

protected slots:
    void slotOpenLocal();
    void slotOpenServer();

private:
    void setupCustomization();

    QString _remoteFolder;
    bool _complete = false;
    std::unique_ptr<::Ui::VerdaneWizardResultPage> _ui;
};

} // namespace Brelo
