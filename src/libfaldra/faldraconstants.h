#pragma once

#include "faldraexport.h"

#include <QStringList>

namespace Brelo {

// The server's private WebDAV property namespace, shared by every request that names a property.
FALDRA_EXPORT extern const char kPrivateDavNamespace[];

// An ETag value that never matches a server's: forces the next run to list the folder again.
FALDRA_EXPORT extern const char kInvalidEtag[];

// Name patterns of the journal database and its companion files at a folder's root (current and
// older names). They are never synced, whatever the exclude lists say.
FALDRA_EXPORT extern const QStringList kJournalNamePatterns;

}
