/*
 * Hands operations as JSON to a Python script over its standard input and parses the results from
 * its output.
 */
#include "e2eereference.h"

#include "testutils.h"

#include <QDebug>
#include <QJsonDocument>
#include <QProcess>

namespace E2eeReference {

QJsonArray run(const QJsonArray &ops)
{
    QProcess p;
    p.start(QStringLiteral("python3"), { TestUtils::sourceDir() + QStringLiteral("/test/support/e2ee_reference.py") });
    if (!p.waitForStarted(30000))
        return QJsonArray();
    p.write(QJsonDocument(ops).toJson(QJsonDocument::Compact));
    // Closing the channel signals end of input, which a script reading to the end waits for.
    p.closeWriteChannel();
    if (!p.waitForFinished(120000))
        return QJsonArray();
    const QByteArray err = p.readAllStandardError();
    if (!err.isEmpty())
        qWarning() << err;
    // Output that is not a JSON array also ends as an empty array, so runOne's size check catches
    // it.
    return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
}

QJsonValue runOne(const QJsonObject &op)
{
    const QJsonArray out = run(QJsonArray { op });
    if (out.size() != 1 || !out.at(0).toObject().value(QLatin1String("ok")).toBool()) {
        qWarning() << "reference failed:" << out;
        return QJsonValue(QJsonValue::Undefined);
    }
    return out.at(0).toObject().value(QLatin1String("value"));
}

}
