#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>

namespace tidecast {

// The claims every token must carry, in the order they are checked.
extern const QStringList requiredClaims;

// Checks the token in the query item "auth-token" of a request URL against
// the key, the device serial number and the current time: 0 when it is
// accepted, -1 or libjwt's error number when it is refused. Every refusal is
// one warning line; the token itself is never logged.
int checkAuthentication(const QUrl& requestUrl, const QByteArray& key, const QString& serialNumber);

// The claim checks on the token's claims (its decoded JSON object text) at the
// time `now` (seconds since the epoch): 0 when they pass, else -1.
int validateToken(const QByteArray& claims, const QString& path, const QString& serialNumber, int64_t now);

} // namespace tidecast
