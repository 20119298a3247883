#include "updateinfo.h"
#include "updater.h"

#include <QDomDocument>
#include <QFile>

namespace Brelo {

namespace {

    void setOk(bool *ok, bool value)
    {
        if (ok)
            *ok = value;
    }

    UpdateInfo parseDocument(const QByteArray &utf8OrText, const QString *text, bool *ok)
    {
        QDomDocument doc;
        QString errorMsg;
        int errorLine = 0;
        int errorCol = 0;
        const bool parsed = text ? doc.setContent(*text, false, &errorMsg, &errorLine, &errorCol)
                                 : doc.setContent(utf8OrText, false, &errorMsg, &errorLine, &errorCol);
        if (!parsed) {
            qCCritical(lcUpdater).noquote().nospace() << errorMsg << " at " << errorLine << "," << errorCol;
            setOk(ok, false);
            return UpdateInfo();
        }
        bool documentOk = false;
        UpdateInfo info = UpdateInfo::parseElement(doc.documentElement(), &documentOk);
        setOk(ok, documentOk);
        return info;
    }

}

UpdateInfo UpdateInfo::parseString(const QString &xml, bool *ok)
{
    return parseDocument(QByteArray(), &xml, ok);
}

UpdateInfo UpdateInfo::parseFile(const QString &fileName, bool *ok)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcUpdater).noquote().nospace() << "Unable to open file '" << fileName << "'";
        setOk(ok, false);
        return UpdateInfo();
    }
    // The bytes go to the parser as they are, so that the document's own encoding declaration holds.
    return parseDocument(file.readAll(), nullptr, ok);
}

UpdateInfo UpdateInfo::parseElement(const QDomElement &element, bool *ok)
{
    if (element.tagName() != QLatin1String("verdaneclient")) {
        qCCritical(lcUpdater).noquote().nospace() << "Expected 'verdaneclient', got '" << element.tagName() << "'.";
        setOk(ok, false);
        return UpdateInfo();
    }

    UpdateInfo info;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement child = node.toElement();
        if (child.isNull())
            continue;
        const QString name = child.tagName();
        if (name == QLatin1String("version"))
            info.setVersion(child.text());
        else if (name == QLatin1String("versionstring"))
            info.setVersionString(child.text());
        else if (name == QLatin1String("web"))
            info.setWeb(child.text());
        else if (name == QLatin1String("downloadurl"))
            info.setDownloadUrl(child.text());
    }
    setOk(ok, true);
    return info;
}

}
