/*
 * Exports marked symbols while the library is built, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(OBRISKSYNC_BUILD_LIBRARY)
#define OBRISKSYNC_EXPORT Q_DECL_EXPORT
#else
#define OBRISKSYNC_EXPORT Q_DECL_IMPORT
#endif
