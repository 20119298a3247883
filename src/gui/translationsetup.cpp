#include "translationsetup.h"
#include "application.h"
#include "configfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTranslator>

namespace Brelo {

QString substLang(const QString &lang)
{
    if (lang == QLatin1String("zh_Hans") || lang == QLatin1String("zh_Hans_CN"))
        return QStringLiteral("zh_CN");
    if (lang == QLatin1String("zh_Hant") || lang == QLatin1String("zh_Hant_TW"))
        return QStringLiteral("zh_TW");
    return lang;
}

QString programTranslationDirectory()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString buildTree = appDir + QLatin1String("/../src/gui/");
    if (QFileInfo(buildTree).isDir()) {
        qCWarning(lcApplication) << "Running from build location! Translations may be incomplete!";
        return buildTree;
    }
    return appDir + QLatin1String("/../Resources/Translations");
}

QString installTranslations(
    QObject *owner, const QStringList &uiLanguages, const QString &programDir, const QString &qtDir)
{
    auto *programTranslator = new QTranslator(owner);
    auto *qtTranslator = new QTranslator(owner);
    auto *keychainTranslator = new QTranslator(owner);
    const QStringList supported = ConfigFile::supportLanguage();

    for (QString lang : uiLanguages) {
        lang.replace(QLatin1Char('-'), QLatin1Char('_'));
        lang = substLang(lang);
        if (!supported.contains(lang))
            lang = QStringLiteral("en");
        ConfigFile().setSystemLanguage(lang);

        const bool english = lang.startsWith(QLatin1String("en"));
        if (!programTranslator->load(QLatin1String("client_") + lang, programDir) && !english) {
            if (!owner->property("ui_lang").isValid())
                owner->setProperty("ui_lang", QStringLiteral("C"));
            continue;
        }

        qCInfo(lcApplication) << "Using" << lang << "translation";
        owner->setProperty("ui_lang", lang);
        const QString qtName = QLatin1String("qt_") + lang;
        const QString qtBaseName = QLatin1String("qtbase_") + lang;
        if (!qtTranslator->load(qtName, qtDir) && !qtTranslator->load(qtName, programDir)
            && !qtTranslator->load(qtBaseName, qtDir)) {
            qtTranslator->load(qtBaseName, programDir);
        }
        const QString keychainName = QLatin1String("qtkeychain_") + lang;
        if (!keychainTranslator->load(keychainName, qtDir))
            keychainTranslator->load(keychainName, programDir);

        for (QTranslator *translator : { programTranslator, qtTranslator, keychainTranslator }) {
            if (!translator->isEmpty())
                QCoreApplication::installTranslator(translator);
        }
        return lang;
    }
    return QString();
}

} // namespace Brelo
