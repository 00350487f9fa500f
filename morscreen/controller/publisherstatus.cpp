/*
 * Fetches publisher status as a JSON object and searches it for warnings; a refused id yields an
 * empty object, which then reads as no warnings.
 */
#include "publisherstatus.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>

#include "restapi.h"

bool isSafePathId(const QString& id)
{
    // The dots are refused anywhere in the id, so "a..b" fails too.
    return !id.isEmpty() && !id.contains(QLatin1Char('/')) && !id.contains(QLatin1String(".."))
        && !id.contains(QLatin1Char('%')) && !id.startsWith(QLatin1Char('-'));
}

QJsonObject requestPublishersStatus(QString channelId)
{
    if (!isSafePathId(channelId))
        return QJsonObject();
    const QVariant answer
        = restAPI::get(QStringLiteral("/channels/%1/publishers/status").arg(channelId));
    return answer.toJsonObject();
}

bool publishersReportWarnings(const QJsonObject& answer, const QStringList* ids)
{
    // A missing or non-array "result" becomes an empty array, so the answer is false.
    const QJsonArray result = answer.value(QLatin1String("result")).toArray();
    for (const QJsonValue& element : result) {
        const QJsonObject publisher = element.toObject();
        // An element without an "id" compares as an empty string.
        if (ids && !ids->contains(publisher.value(QLatin1String("id")).toString()))
            continue;
        if (publisher.value(QLatin1String("status")).toObject().contains(QLatin1String("warnings")))
            return true;
    }
    return false;
}
