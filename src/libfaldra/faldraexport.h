/*
 * Exports marked symbols while the library is built, imports them otherwise.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(FALDRA_BUILD_LIBRARY)
#define FALDRA_EXPORT Q_DECL_EXPORT
#else
#define FALDRA_EXPORT Q_DECL_IMPORT
#endif
