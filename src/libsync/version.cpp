/*
 * Reports the build's version and curl's TLS library; a curl built without TLS yields "none", not
 * a null string.
 */
#include "version.h"

#include <curl/curl.h>

namespace Brelo {
QString clientVersionString()
{
    return QStringLiteral(OBRISK_VERSION_STRING);
}

QString tlsLibraryVersionString()
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version ? QString::fromLatin1(info->ssl_version) : QStringLiteral("none");
}
}
