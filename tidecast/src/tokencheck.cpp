/*
 * Decides whether a request URL carries a token that the device accepts. checkAuthentication() has
 * libjwt decode the token and verify its signature with the key, then takes the claims text out of
 * the same token string and hands it to validateToken() with the URL path and the current time.
 * validateToken() reads no clock and verifies no signature, so it can be run on chosen claims and
 * times, but on its own it does not prove where the claims came from. A check that fails logs its
 * reason and returns at once, so the order of the checks decides which reason is seen.
 */
#include "tokencheck.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrlQuery>
#include <QVariant>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <jwt.h>

namespace tidecast {

// validateToken() handles nbf by name and treats whatever is left after it as an expiry time, so a
// name added here needs a branch of its own there.
const QStringList requiredClaims = {QStringLiteral("iss"), QStringLiteral("aud"), QStringLiteral("nbf"),
                                    QStringLiteral("exp")};

namespace {

struct JwtDeleter {
    void operator()(jwt_t* token) const { jwt_free(token); }
};
// jwt_dump_str() returns allocated text that its caller must free.
struct DumpDeleter {
    void operator()(char* text) const { std::free(text); }
};

// Seconds as a 64-bit integer: an absent claim, a fraction and a number beyond
// 64 bits count as 0. Any other type cannot be compared with the clock: false.
bool readSeconds(const QJsonValue& value, int64_t& seconds)
{
    seconds = 0;
    // Tested before isDouble(), which is false for an absent claim too.
    if (value.isUndefined())
        return true;
    if (!value.isDouble())
        return false;
    const QVariant number = value.toVariant();
    // An integer type keeps all 64 bits, where a double would round above 2^53.
    switch (number.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        seconds = number.toLongLong();
        break;
    default:
        // Integers beyond 64 bits and fractions arrive as doubles.
        break;
    }
    return true;
}

// The key is a shared secret, so only the HMAC algorithms can be meant; any
// other header algorithm ("none", or a public-key one fed the secret) is refused.
bool hmacAlgorithm(jwt_alg_t alg)
{
    return alg == JWT_ALG_HS256 || alg == JWT_ALG_HS384 || alg == JWT_ALG_HS512;
}

} // namespace

int checkAuthentication(const QUrl& requestUrl, const QByteArray& key, const QString& serialNumber)
{
    if (key.isEmpty()) {
        qWarning("Empty key");
        return -1;
    }
    if (serialNumber.isEmpty()) {
        qWarning("Empty device serial number");
        return -1;
    }
    const QByteArray token = QUrlQuery(requestUrl).queryItemValue(QStringLiteral("auth-token")).toUtf8();
    if (token.isEmpty()) {
        qWarning("Empty token");
        return -1;
    }
    // Decoded, so the claim is compared with plain text: /preview/t%31 is checked as /preview/t1.
    const QString path = requestUrl.path(QUrl::FullyDecoded);
    if (path.isEmpty()) {
        qWarning("Empty url path");
        return -1;
    }

    jwt_t* decoded = nullptr;
    const int result = jwt_decode(&decoded, token.constData(), reinterpret_cast<const unsigned char*>(key.constData()),
                                  key.size());
    // Takes ownership before the result is looked at, so every return below frees the token.
    std::unique_ptr<jwt_t, JwtDeleter> holder(decoded);
    if (result != 0) {
        qWarning().noquote() << "Failed to decode token:" << std::strerror(result);
        return result;
    }
    // The algorithm stands in the token's own header, so it is known only after decoding.
    const jwt_alg_t alg = jwt_get_alg(decoded);
    if (!hmacAlgorithm(alg)) {
        qWarning().noquote() << "Token algorithm not accepted:" << jwt_alg_str(alg);
        return -1;
    }

    std::unique_ptr<char, DumpDeleter> dump(jwt_dump_str(decoded, 0));
    qDebug().noquote() << "Dump decoded token:" << (dump ? QString::fromUtf8(dump.get()) : QString());

    // The claims are taken from the encoded form, whose base64url parts hold no
    // ".": a "." in the header or in a claim's text cannot split them.
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) {
        qWarning().noquote() << "Unexpected token format:" << parts.size() << "parts";
        return -1;
    }
    // Without the abort option, characters outside the alphabet would be skipped and the rest
    // decoded.
    const auto claims =
        QByteArray::fromBase64Encoding(parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!claims) {
        qWarning("Unexpected token format: claims are not base64url");
        return -1;
    }
    return validateToken(*claims, path, serialNumber, QDateTime::currentSecsSinceEpoch());
}

int validateToken(const QByteArray& claimsText, const QString& path, const QString& serialNumber, int64_t now)
{
    if (claimsText.isEmpty()) {
        qWarning("Empty token");
        return -1;
    }
    const QString source = QString::fromUtf8(claimsText);
    const QJsonDocument document = QJsonDocument::fromJson(claimsText);
    // Text that does not parse gives a null document. An array such as [1] gets past this test and
    // is refused below, as object() is then empty.
    if (document.isEmpty() || document.isNull()) {
        qWarning().noquote() << "Empty JSON document. Source:" << source;
        return -1;
    }
    const QJsonObject claims = document.object();
    if (claims.isEmpty()) {
        qWarning().noquote() << "Empty JSON object. Source:" << source;
        return -1;
    }

    for (const QString& name : requiredClaims) {
        const QJsonValue value = claims.value(name);
        // True for an explicit JSON null only; an absent claim is undefined and goes on to its
        // branch.
        if (value.isNull()) {
            qWarning().noquote() << "Empty field:" << name;
            return -1;
        }
        if (name == QLatin1String("iss")) {
            if (value.toString() != serialNumber) {
                qWarning().noquote() << "Wrong token serial number:" << value.toString();
                return -1;
            }
        } else if (name == QLatin1String("aud")) {
            // The path without its leading slash: for /preview/t1 the claim must read preview/t1.
            if (value.toString() != path.mid(1)) {
                qWarning().noquote() << "Wrong URI path component. From token:" << value.toString()
                                     << "From path:" << path;
                return -1;
            }
        } else if (name == QLatin1String("nbf")) {
            int64_t nbf = 0;
            if (!readSeconds(value, nbf)) {
                qWarning().noquote() << "Field is not a number:" << name;
                return -1;
            }
            // Both time limits are inclusive: at now=1000, nbf=1000 and exp=1000 pass, while
            // nbf=1001 or exp=999 is refused.
            if (nbf > now) {
                qWarning().noquote() << QStringLiteral("Token not valid yet. nbf=%1 now=%2").arg(nbf).arg(now);
                return -1;
            }
        } else {
            int64_t exp = 0;
            if (!readSeconds(value, exp)) {
                qWarning().noquote() << "Field is not a number:" << name;
                return -1;
            }
            // An absent or fractional exp was read as 0, so it counts as expired.
            if (exp < now) {
                qWarning().noquote() << QStringLiteral("Token expired. exp=%1 now=%2").arg(exp).arg(now);
                return -1;
            }
        }
    }
    return 0;
}

} // namespace tidecast
