#pragma once

#include <QMetaType>
#include <QString>

namespace tidecast {

// Close codes of the WebSocket preview protocol.
enum ExtCloseCode : int {
    CloseNormal = 1000,
    CloseProtocolError = 1002,
    CloseTokenValidationFailed = 4000,
    CloseConnectionsLimitExceeded = 4001,
    CloseMediaRequestError = 4002,
    CloseProducerTerminated = 4003,
    CloseFormatNotSupported = 4004,
    CloseMediaReadFailure = 4005,
    CloseClientTooSlow = 4006,
};

// The reason texts sent with the close codes.
namespace closeReason {
extern const QString tokenValidationFailed;
extern const QString connectionsLimitExceeded;
extern const QString urlIllFormed;
extern const QString producerStartFailed;
extern const QString mediaRequestError;
extern const QString producerTerminated;
extern const QString formatNotSupported;
extern const QString formatInitFailure;
extern const QString dataReadFailure;
extern const QString clientTooSlow;
extern const QString unmaskedFrame;
} // namespace closeReason

// Lets the code travel in queued signals; safe to call more than once.
void registerCloseCodeMetaType();

} // namespace tidecast

Q_DECLARE_METATYPE(tidecast::ExtCloseCode)
