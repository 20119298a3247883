#pragma once

#include <QWidget>

namespace Brelo {

namespace Ui {
    class IgnoreListTableWidget;
}

// The patterns of one ignore-list file as an editable table: add, remove, "Allow Deletion".
class IgnoreListTableWidget : public QWidget {
    Q_OBJECT

public:
    explicit IgnoreListTableWidget(QWidget *parent = nullptr);
    ~IgnoreListTableWidget() override;

    int addPattern(const QString &pattern, bool deletable, bool readOnly);
    void readIgnoreFile(const QString &file, bool readOnly = false);
    void setReadOnlyTooltip(const QString &tooltip) { _readOnlyTooltip = tooltip; }

    // The file content the table stands for: the enabled rows as pattern lines, each after the
    // comment and empty lines that preceded it when read.
    QByteArray fileContent() const;
    // Removes every row and forgets the comment lines read with them.
    void clear();

public slots:
    // Returns false when the file could not be written; the folders are marked only on success.
    bool slotWriteIgnoreFile(const QString &file);
    void slotRemoveAllItems();

private slots:
    void slotItemSelectionChanged();
    void slotRemoveCurrentItem();
    void slotAddPattern();

private:
    Ui::IgnoreListTableWidget *_ui;
    QString _readOnlyTooltip;
    // Comment and empty lines after the last pattern (or of rows that were removed).
    QStringList _trailingLines;
};

} // namespace Brelo
