/*
 * Answers questions about a server's features by looking keys up in the nested capability map on
 * every call. The nested lookups go through subMap(), which turns a missing level into an empty
 * map, so an accessor can chain several levels without checking each. What absence means is
 * decided per accessor: most flags read as false, while the basic sharing questions read as true.
 * Two answers can also be forced by environment variables, which are read once and then hold for
 * the whole process.
 */
#include "capabilities.h"

#include <QVariantList>

#include <cstring>

namespace Brelo {

namespace {
    // Gives an empty map when the key is missing or its value is not a map, because toMap() on
    // such a QVariant returns an empty one. That is what lets calls be nested: with no
    // "files_sharing" entry, every deeper lookup simply finds nothing.
    QVariantMap subMap(const QVariantMap &map, const char *key)
    {
        return map.value(QLatin1String(key)).toMap();
    }
}

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{
}

bool Capabilities::shareAPI() const
{
    const QVariantMap sharing = subMap(_capabilities, "files_sharing");
    if (!sharing.contains(QStringLiteral("api_enabled")))
        return true; // servers that do not say anything have the sharing API
    return sharing.value(QStringLiteral("api_enabled")).toBool();
}

// The default of true holds only while "public" itself is missing. Once the entry exists, a
// missing "enabled" inside it reads as false, and the sharing API has to be on as well.
bool Capabilities::sharePublicLink() const
{
    const QVariantMap sharing = subMap(_capabilities, "files_sharing");
    if (!sharing.contains(QStringLiteral("public")))
        return true;
    return shareAPI() && subMap(sharing, "public").value(QStringLiteral("enabled")).toBool();
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    return subMap(subMap(_capabilities, "files_sharing"), "public").value(QStringLiteral("upload")).toBool();
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return subMap(subMap(_capabilities, "files_sharing"), "public")
        .value(QStringLiteral("supports_upload_only"))
        .toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return subMap(subMap(subMap(_capabilities, "files_sharing"), "public"), "password")
        .value(QStringLiteral("enforced"))
        .toBool();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return subMap(subMap(subMap(_capabilities, "files_sharing"), "public"), "expire_date")
        .value(QStringLiteral("enforced"))
        .toBool();
}

// Gives 0 when the server names no number of days. The value is independent of whether the date is
// enforced, which sharePublicLinkEnforceExpireDate() tells.
int Capabilities::sharePublicLinkExpireDateDays() const
{
    return subMap(subMap(subMap(_capabilities, "files_sharing"), "public"), "expire_date")
        .value(QStringLiteral("days"))
        .toInt();
}

bool Capabilities::sharePublicLinkMultiple() const
{
    return subMap(subMap(_capabilities, "files_sharing"), "public").value(QStringLiteral("multiple")).toBool();
}

bool Capabilities::shareResharing() const
{
    return subMap(_capabilities, "files_sharing").value(QStringLiteral("resharing")).toBool();
}

bool Capabilities::clientSideEncryptionAvaliable() const
{
    return subMap(_capabilities, "end-to-end-encryption").value(QStringLiteral("enabled")).toBool();
}

bool Capabilities::notificationsAvailable() const
{
    // Only the presence of the endpoint list matters, not what it holds.
    return subMap(_capabilities, "notifications").contains(QStringLiteral("ocs-endpoints"));
}

bool Capabilities::isValid() const
{
    return !_capabilities.isEmpty();
}

bool Capabilities::hasActivities() const
{
    return _capabilities.contains(QStringLiteral("activity"));
}

// Keeps the server's order, which matters because uploadChecksumType() falls back to the first
// entry.
QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> list;
    const QVariantList types = subMap(_capabilities, "checksums").value(QStringLiteral("supportedTypes")).toList();
    for (const QVariant &t : types)
        list.push_back(t.toByteArray());
    return list;
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    return subMap(_capabilities, "checksums").value(QStringLiteral("preferredUploadType")).toByteArray();
}

QByteArray Capabilities::uploadChecksumType() const
{
    // The preferred type is taken as it stands, without looking it up in the supported list.
    const QByteArray preferred = preferredUploadChecksumType();
    if (!preferred.isEmpty())
        return preferred;
    const QList<QByteArray> supported = supportedChecksumTypes();
    if (!supported.isEmpty())
        return supported.first();
    return QByteArray();
}

bool Capabilities::chunkingNg() const
{
    // Read once for the whole process; a later change of the environment has no effect.
    static const QByteArray chunkNgEnv = qgetenv("VERDANE_CHUNKING_NG");
    // Only the exact texts "0" and "1" override; an unset variable or other text leaves the
    // decision to the server.
    if (chunkNgEnv == "0")
        return false;
    if (chunkNgEnv == "1")
        return true;
    // A plain byte comparison, as the server's version texts have always been compared.
    const QByteArray chunking = subMap(_capabilities, "dav").value(QStringLiteral("chunking")).toByteArray();
    // "1.0" compares equal and "1.1" greater, so both pass; "0.9" is already smaller at its first
    // character. A missing entry gives an empty text, which is smaller too, so chunking stays off.
    return std::strcmp(chunking.constData(), "1.0") >= 0;
}

bool Capabilities::chunkingParallelUploadDisabled() const
{
    return subMap(_capabilities, "dav").value(QStringLiteral("chunkingParallelUploadDisabled")).toBool();
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return subMap(_capabilities, "files").value(QStringLiteral("privateLinks")).toBool();
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> list;
    const QVariantList codes
        = subMap(_capabilities, "dav").value(QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads")).toList();
    for (const QVariant &c : codes)
        list.push_back(c.toInt());
    return list;
}

QString Capabilities::invalidFilenameRegex() const
{
    return subMap(_capabilities, "dav").value(QStringLiteral("invalidFilenameRegex")).toString();
}

// A non-empty variable wins in both directions: "0" switches the uploads off even if the server
// wants them, "1" switches them on. Text that is not a number converts to 0 and so also switches
// them off, while an empty variable counts as not set.
bool Capabilities::uploadConflictFiles() const
{
    static const bool envIsSet = !qEnvironmentVariableIsEmpty("VERDANE_UPLOAD_CONFLICT_FILES");
    static const int envValue = qEnvironmentVariableIntValue("VERDANE_UPLOAD_CONFLICT_FILES");
    if (envIsSet)
        return envValue != 0;
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

} // namespace Brelo
