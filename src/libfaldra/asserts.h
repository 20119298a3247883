#pragma once

// Assertions that log and let the code go on (ASSERT), and ones that end the process (ENFORCE).
// A failed check in a desktop client should leave a trace in the log rather than crash the user's
// sync, unless going on would corrupt state (ENFORCE).

#include <QtGlobal>

#define BRELO_ASSERT_1(cond)                                                                                           \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);                                \
    } while (false)

#define BRELO_ASSERT_2(cond, message)                                                                                  \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__, __LINE__, message);      \
    } while (false)

#define BRELO_ASSERT_PICK(_1, _2, NAME, ...) NAME
#define ASSERT(...) BRELO_ASSERT_PICK(__VA_ARGS__, BRELO_ASSERT_2, BRELO_ASSERT_1, unused)(__VA_ARGS__)

#define ENFORCE(cond, message)                                                                                         \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__, __LINE__, message);        \
    } while (false)
