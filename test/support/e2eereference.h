#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

/**
 * The independent implementation of the end-to-end formats (test/support/e2ee_reference.py,
 * Python's cryptography package), run once per list of operations.
 */
namespace E2eeReference {
// One result object ({"ok", "value"} or {"ok": false, "error"}) per operation; empty when the
// script could not run.
QJsonArray run(const QJsonArray &ops);
// The value of a single operation; undefined (with a warning) when it failed.
QJsonValue runOne(const QJsonObject &op);
}
