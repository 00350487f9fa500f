/*
 * Calls the web API by running a command-line tool and turns what it prints into a QVariant. The
 * four verbs go through call(), which lets getRawOutput() run the tool with the list built by
 * arguments() and then hands the bytes to parseOutput(). The type of the answer is found from the
 * bytes alone, so the same request can give different types.
 */
#include "restapi.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSize>

#include "externalprocess_p.h"
#include "restapi_p.h"

namespace {

const char JPEG_MAGIC[] = "\xFF\xD8\xFF";
const char PNG_MAGIC[] = "\x89PNG\r\n\x1A\n";

bool enclosedBy(const QByteArray& text, char first, char last)
{
    return text.startsWith(first) && text.endsWith(last);
}

} // namespace

namespace restAPI {

QStringList arguments(const QString& method, const QString& path, const QMap<QString, QVariant>& parameters)
{
    QStringList args{method, path};
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        QString value;
        // A QSize(640, 480) under the key "size" becomes "size=640x480". Sizes need their own
        // branch because QVariant::toString() has no text form for them.
        if (it.value().canConvert<QSize>()) {
            const QSize size = it.value().toSize();
            value = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        } else {
            value = it.value().toString();
        }
        args << it.key() + QLatin1Char('=') + value;
    }
    return args;
}

QVariant parseOutput(const QByteArray& output)
{
    if (output.isEmpty())
        return QVariant();
    // A cheap test before the parser runs. Text that merely looks like JSON fails to parse and
    // falls through to the checks below.
    if (enclosedBy(output, '{', '}') || enclosedBy(output, '[', ']')) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(output, &error);
        if (error.error == QJsonParseError::NoError) {
            if (doc.isObject())
                return QVariant::fromValue(doc.object());
            if (doc.isArray())
                return QVariant::fromValue(doc.array());
        }
    }
    // The lengths leave out the terminating zero. fromRawData() does not copy, which is enough
    // here because the arrays are static.
    if (output.startsWith(QByteArray::fromRawData(JPEG_MAGIC, sizeof JPEG_MAGIC - 1)) ||
        output.startsWith(QByteArray::fromRawData(PNG_MAGIC, sizeof PNG_MAGIC - 1))) {
        const QImage image = QImage::fromData(output);
        if (!image.isNull())
            return QVariant::fromValue(image);
        return QVariant::fromValue(output);
    }
    // Text ends at the first zero byte, if there is one.
    const int end = output.indexOf('\0');
    return QVariant::fromValue(QString::fromUtf8(end < 0 ? output : output.left(end)));
}

QVariant getRawOutput(const QString& method, const QString& path, const QMap<QString, QVariant>& parameters)
{
    const morqt::ProcessResult result =
        morqt::runProcess(QStringLiteral("rest_api"), arguments(method, path, parameters));
    // The output of a failed run is discarded. A successful run that prints nothing still gives a
    // valid QVariant here, which parseOutput() then turns into an invalid one.
    if (result.exitCode != 0)
        return QVariant();
    return QVariant::fromValue(result.output);
}

QVariant call(QString method, QString path, const QMap<QString, QVariant>& parameters)
{
    const QVariant raw = getRawOutput(method, path, parameters);
    if (!raw.isValid())
        return QVariant();
    return parseOutput(raw.toByteArray());
}

QVariant get(QString path, const QMap<QString, QVariant>& parameters)
{
    return call(QStringLiteral("GET"), std::move(path), parameters);
}

QVariant post(QString path, const QMap<QString, QVariant>& parameters)
{
    return call(QStringLiteral("POST"), std::move(path), parameters);
}

QVariant put(QString path, const QMap<QString, QVariant>& parameters)
{
    return call(QStringLiteral("PUT"), std::move(path), parameters);
}

QVariant del(QString path, const QMap<QString, QVariant>& parameters)
{
    return call(QStringLiteral("DELETE"), std::move(path), parameters);
}

} // namespace restAPI
