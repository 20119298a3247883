#pragma once

#include "abstractnetworkjob.h"

#include <QByteArray>

namespace Brelo {

// Fetches the server's 150 x 150 preview of a file; the body is a PNG on status 200.
class ThumbnailJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    // path: the file's path below the user's root, beginning with "/".
    ThumbnailJob(const QString &path, AccountPtr account, QObject *parent = nullptr);

public slots:
    void start() override;

signals:
    // statusCode: the HTTP status, 0 when there was no answer.
    void jobFinished(int statusCode, QByteArray reply);

private slots:
    bool finished() override;
};

}
