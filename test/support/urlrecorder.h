#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Stands in for the desktop's browser, file manager and mail client: install it for a scheme
// with QDesktopServices::setUrlHandler(scheme, &recorder, "open").
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};
