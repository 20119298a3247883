#pragma once

#include <QByteArray>

namespace TestUtils {
// The usual reason phrase of an HTTP status, for test servers.
QByteArray reasonPhrase(int status);
}
