#pragma once

#include "account.h"

#include <QDialog>

class QPushButton;

namespace Brelo {

class SelectiveSyncWidget;

// The selective-sync chooser in a dialog with OK and Cancel, for a folder that does not exist yet.
class SelectiveSyncDialog : public QDialog {
    Q_OBJECT
public:
    SelectiveSyncDialog(AccountPtr account, const QString &folder, const QStringList &blacklist,
        QWidget *parent = nullptr, Qt::WindowFlags f = {});

    void accept() override;

    QStringList createBlackList() const;
    QStringList oldBlackList() const;
    qint64 estimatedSize();

    SelectiveSyncWidget *chooser() const { return _selectiveSync; }

private:
    void init(const AccountPtr &account);

    SelectiveSyncWidget *_selectiveSync = nullptr;
    QPushButton *_okButton = nullptr;
};

} // namespace Brelo
