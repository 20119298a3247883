/*
 * Defines the shared constants; static initialisers elsewhere must not rely on
 * kJournalNamePatterns being built yet.
 */
#include "faldraconstants.h"

namespace Brelo {

const char kPrivateDavNamespace[] = "http://velk.org/ns";
const char kInvalidEtag[] = "_invalid_";
const QStringList kJournalNamePatterns
    = { QStringLiteral(".trevl_journal.db*"), QStringLiteral("._sync_*.db*"), QStringLiteral(".sync_*.db*") };

}
