#pragma once

#include <QDomElement>
#include <QString>

namespace Brelo {

// One parsed update feed: the offered version and where to read about it or fetch it.
class UpdateInfo {
public:
    void setVersion(const QString &v) { _version = v; }
    QString version() const { return _version; }
    void setVersionString(const QString &v) { _versionString = v; }
    QString versionString() const { return _versionString; }
    void setWeb(const QString &v) { _web = v; }
    QString web() const { return _web; }
    void setDownloadUrl(const QString &v) { _downloadUrl = v; }
    QString downloadUrl() const { return _downloadUrl; }

    // Each answers an empty record and sets *ok to false when the input is not a feed.
    static UpdateInfo parseString(const QString &xml, bool *ok = nullptr);
    static UpdateInfo parseFile(const QString &fileName, bool *ok = nullptr);
    static UpdateInfo parseElement(const QDomElement &element, bool *ok = nullptr);

private:
    QString _version;
    QString _versionString;
    QString _web;
    QString _downloadUrl;
};

}
