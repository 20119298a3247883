#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

class QNetworkReply;

namespace Brelo {

/**
 * Downloads one icon with a network access manager of its own, so that none of the account's
 * credentials, cookies or certificates go with it. Starts at once, emits jobFinished only for a
 * successful download and deletes itself when the reply has finished.
 */
class IconJob : public QObject {
    Q_OBJECT
public:
    explicit IconJob(const QUrl &url, QObject *parent = nullptr);
    ~IconJob() override;

signals:
    void jobFinished(QByteArray iconData);

private slots:
    void finished(QNetworkReply *reply);

private:
    QNetworkAccessManager _accessManager;
};

}
