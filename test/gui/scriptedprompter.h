#pragma once

// Answers the program's modal questions from a script, without nested event loops. Installed
// for the lifetime of the object.

#include "guiprompter.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include <functional>

class ScriptedPrompter : public Brelo::GuiPrompter {
public:
    struct Message {
        QWidget *parent = nullptr;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
    };

    ScriptedPrompter() { setInstance(this); }
    ~ScriptedPrompter() override { setInstance(nullptr); }

    // What exec does with the dialog; without a script the dialog is rejected.
    std::function<int(QDialog *)> onExec;
    QString fileNameAnswer; // empty: the user cancelled the chooser

    int execCalls = 0;
    QStringList fileCaptions;
    QStringList fileFilters;
    QList<Message> messages;

    int exec(QDialog *dialog) override
    {
        ++execCalls;
        return onExec ? onExec(dialog) : int(QDialog::Rejected);
    }
    QString saveFileName(QWidget *, const QString &caption, const QString &, const QString &filter) override
    {
        fileCaptions << caption;
        fileFilters << filter;
        return fileNameAnswer;
    }
    QString openFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter) override
    {
        return saveFileName(parent, caption, dir, filter);
    }
    QString existingDirectory(QWidget *, const QString &caption, const QString &) override
    {
        fileCaptions << caption;
        return fileNameAnswer;
    }
    QMessageBox::StandardButton message(QWidget *parent, QMessageBox::Icon icon, const QString &title,
        const QString &text, QMessageBox::StandardButtons) override
    {
        messages.append({ parent, icon, title, text });
        return QMessageBox::Ok;
    }

    // What a user does to trust the certificate: tick the box, press OK.
    static int trustAndAccept(QDialog *dialog)
    {
        dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"))->click();
        dialog->findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"))
            ->button(QDialogButtonBox::Ok)
            ->click();
        return dialog->result();
    }
};
