#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

// Calls of the appliance's web API through its command-line tool "rest_api".
// The answer is a QJsonObject or QJsonArray for JSON, a QImage for a JPEG or
// PNG picture (the raw QByteArray when it does not decode), a QString for
// other text, and an invalid QVariant when the tool fails or prints nothing.
// Synchronous: may block its thread for up to a minute.
namespace restAPI {

QVariant get(QString path, const QMap<QString, QVariant>& parameters = {});
QVariant post(QString path, const QMap<QString, QVariant>& parameters = {});
QVariant put(QString path, const QMap<QString, QVariant>& parameters = {});
QVariant del(QString path, const QMap<QString, QVariant>& parameters = {});

} // namespace restAPI
