#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace restAPI {

// Method, path, then key=value per parameter in key order (a size as WxH).
QStringList arguments(const QString& method, const QString& path, const QMap<QString, QVariant>& parameters);
// The answer for the tool's standard output (null: the tool failed).
QVariant parseOutput(const QByteArray& output);
QVariant getRawOutput(const QString& method, const QString& path, const QMap<QString, QVariant>& parameters);
QVariant call(QString method, QString path, const QMap<QString, QVariant>& parameters);

} // namespace restAPI
