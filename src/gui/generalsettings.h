#pragma once

#include <QPointer>
#include <QWidget>

namespace Brelo {

class IgnoreListEditor;

namespace Ui {
    class GeneralSettings;
}

// The "General" page: launch at login, server notifications, the big-folder limit, about text.
// Every control stores its setting the moment it changes.
class GeneralSettings : public QWidget {
    Q_OBJECT

public:
    explicit GeneralSettings(QWidget *parent = nullptr);
    ~GeneralSettings() override;
    QSize sizeHint() const override;

public slots:
    void slotStyleChanged();
    // Filling the controls from the configuration; stores nothing.
    void loadMiscSettings();

private slots:
    void saveMiscSettings();
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotShowInExplorerNavigationPane(bool show);
    void slotUpdateInfo();
    void slotIgnoreFilesEditor();
    void slotShowLegalNotice();

private:
    void customizeStyle();

    Ui::GeneralSettings *_ui;
    bool _currentlyLoading = false;
    bool _updaterConnected = false;
    QPointer<IgnoreListEditor> _ignoreEditor;
};

} // namespace Brelo
