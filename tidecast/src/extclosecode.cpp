/*
 * Defines the fixed reason texts that go with the close codes and registers the code type with
 * Qt's meta-type system.
 */
#include "extclosecode.h"

namespace tidecast {

namespace closeReason {
// A WebSocket close frame has room for 123 bytes of UTF-8 reason, so a new text has to stay within
// that.
const QString tokenValidationFailed = QStringLiteral("Token validation failed");
const QString connectionsLimitExceeded = QStringLiteral("Connections limit exceeded");
const QString urlIllFormed = QStringLiteral("Media request URL is ill-formed");
const QString producerStartFailed = QStringLiteral("Failed to start Media Producer process");
const QString mediaRequestError = QStringLiteral("Error in media request");
const QString producerTerminated = QStringLiteral("Media Producer has terminated unexpectedly");
const QString formatNotSupported = QStringLiteral("stream format is not supported");
const QString formatInitFailure = QStringLiteral("FFMPEG format context initialization failure");
const QString dataReadFailure = QStringLiteral("Data read failure");
const QString clientTooSlow = QStringLiteral("Client does not keep up with the stream");
const QString unmaskedFrame = QStringLiteral("Frame from the client is not masked");
} // namespace closeReason

void registerCloseCodeMetaType()
{
    // Queued connections look argument types up by name at run time; this adds the unqualified
    // spelling.
    qRegisterMetaType<ExtCloseCode>("ExtCloseCode");
}

} // namespace tidecast
