#pragma once

#include <QString>

namespace Brelo {

/**
 * The modal questions of the sync folders and the folder manager. The default asks with message
 * boxes; tests install their own answers with setInstance.
 */
class FolderPrompts {
public:
    enum class Answer {
        Destructive, // the button with the destructive role
        Accept, // the button with the accept role
        Closed, // the box was closed without a button
    };

    virtual ~FolderPrompts();

    // A warning box without parent, above other windows, with two buttons.
    virtual Answer askWarning(
        const QString &title, const QString &text, const QString &destructiveButton, const QString &acceptButton);
    // A warning box with Retry and Abort; true for Retry.
    virtual bool askRetry(const QString &title, const QString &text);

    static FolderPrompts *instance();
    // Not owned; null restores the message boxes.
    static void setInstance(FolderPrompts *prompts);
};

}
