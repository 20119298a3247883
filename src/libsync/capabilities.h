#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace Brelo {

/**
 * What the server can do, as told by its OCS capabilities reply (ocs -> data -> capabilities).
 *
 * A read-only value around the capability map; copies share the map. Every accessor reads the
 * map on each call. Absent keys and odd types fall back to QVariant's conversions.
 */
class OBRISKSYNC_EXPORT Capabilities {
public:
    Capabilities(const QVariantMap &capabilities);

    bool shareAPI() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    int sharePublicLinkExpireDateDays() const;
    bool sharePublicLinkMultiple() const;
    bool shareResharing() const;

    // The name keeps the spelling the rest of the code base uses.
    bool clientSideEncryptionAvaliable() const;
    bool notificationsAvailable() const;

    // True once the server sent at least one capability.
    bool isValid() const;
    bool hasActivities() const;

    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray preferredUploadChecksumType() const;
    // The preferred type, else the first supported one, else empty (no checksum).
    QByteArray uploadChecksumType() const;

    // New-style chunked uploads; "VERDANE_CHUNKING_NG" set to 0 or 1 overrides the server.
    bool chunkingNg() const;
    bool chunkingParallelUploadDisabled() const;
    bool privateLinkPropertyAvailable() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;

    // "VERDANE_UPLOAD_CONFLICT_FILES", when set, overrides the server.
    bool uploadConflictFiles() const;

private:
    QVariantMap _capabilities;
};

} // namespace Brelo
