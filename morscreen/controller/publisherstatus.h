#pragma once

#include <QJsonObject>
#include <QString>

// Whether an id may be put into a REST path or a configuration section name:
// not empty, no "/", "..", "%" and no leading "-", so that it cannot reach
// another resource or read as an option of the tool.
bool isSafePathId(const QString& id);

// The detailed status of a channel's publishers from the REST tool ("GET
// /channels/<id>/publishers/status"). Blocks for as long as the tool runs:
// call it on a pool thread. An id that is not safe, a failed call or an
// answer that is not a JSON object give an empty object.
QJsonObject requestPublishersStatus(QString channelId);

// Whether an answer of requestPublishersStatus marks warnings: the first
// element of its "result" array whose "status" object has a "warnings" key
// (any value) and, when ids is given, whose "id" is one of them.
bool publishersReportWarnings(const QJsonObject& answer, const QStringList* ids = nullptr);
