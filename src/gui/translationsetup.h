#pragma once

#include <QString>
#include <QStringList>

class QObject;

namespace Brelo {

// The program's code for a system language tag that carries a Chinese script.
QString substLang(const QString &lang);

// Where the program's own catalogues lie: beside the build when run from there, else in the
// bundle's resources.
QString programTranslationDirectory();

// Picks the first preferred language with a catalogue (English needs none), records it in the
// configuration and on owner's "ui_lang" property, and installs the program's, Qt's and the
// keychain's catalogues as children of owner. Returns the language used, empty when none.
QString installTranslations(
    QObject *owner, const QStringList &uiLanguages, const QString &programDir, const QString &qtDir);

} // namespace Brelo
