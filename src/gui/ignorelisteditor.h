#pragma once

#include <QDialog>

class QAbstractButton;

namespace Brelo {

class IgnoreListTableWidget;

namespace Ui {
    class IgnoreListEditor;
}

// The editor of the user's global ignore list, with the shared "Sync hidden files" switch.
class IgnoreListEditor : public QDialog {
    Q_OBJECT

public:
    explicit IgnoreListEditor(QWidget *parent = nullptr);
    ~IgnoreListEditor() override;

    bool ignoreHiddenFiles() const;
    IgnoreListTableWidget *table() const;

private slots:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    void setupTableReadOnlyItems();
    void slotAccepted();

    QString _readOnlyText;
    Ui::IgnoreListEditor *_ui;
};

} // namespace Brelo
