#pragma once

// Stands in for the setup dialog while its pages are not in the tree: the setup controller talks
// to a real QWizard with one empty page per page id, and the test reads what it was told here.

#include "determineauthtypejob.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

namespace Brelo {
class AbstractCredentials;
}

struct VerdaneWizardRecord {
    QList<QPair<QString, bool>> errors; // displayError(msg, retryHTTPonly)
    QList<Brelo::DetermineAuthTypeJob::AuthType> authTypes;
    QList<int> successfulStepPages; // the page id current when successfulStep came
    QList<bool> finishEnabled;
    QStringList log;
    QString remoteFolder;
    // What the chosen credentials page builds; null means no page chosen.
    std::function<Brelo::AbstractCredentials*()> credentials;
    // The advanced page's values.
    QStringList selectiveSyncBlacklist;
    bool confirmBigFolder = false;

    static VerdaneWizardRecord& instance();
    void reset() { *this = VerdaneWizardRecord(); }
};
