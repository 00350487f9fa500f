#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "clientframecheck.h"
#include "extclosecode.h"
#include "framewriter.h"
#include "rawpacketendpoint.h"

class QTcpSocket;
class QWebSocket;

namespace tidecast {

class MediaProducer;
class ServerConfig;

// One admitted connection: its internal port, its packet relay and its
// producer, torn down once whichever side ends first. The relay's messages
// reach the client as fast as it reads them; one that stays behind for
// several seconds is closed.
class Session : public QObject {
    Q_OBJECT
public:
    // tcp: the connection under socket when it can be written directly
    // (see FrameWriter), or null.
    Session(int64_t id, QWebSocket* socket, QTcpSocket* tcp, const ServerConfig* config, uint16_t port,
            QObject* parent = nullptr);
    ~Session() override;

    void start();
    // Closes the client connection with the stored code at once; the
    // producer and the relay end in the background, and finished(id)
    // follows when both have.
    void stop();
    uint16_t port() const { return port_; }

signals:
    void finished(int64_t id);

private slots:
    void setCloseCode(tidecast::ExtCloseCode code, QString reason);
    void stopOnError(tidecast::ExtCloseCode code, QString reason);
    // Hands queued messages to the client socket while it holds less than its bound.
    void sendPending();

private:
    void finishWhenTornDown();
    void onSlowClient();
    void onUnmaskedFrame();
    void onStreamEnded();
    void onProducerEnded(tidecast::ExtCloseCode code, QString reason);
    void onRelayError(tidecast::ExtCloseCode code, QString reason);
    // Stops once neither the stream nor the producer has more to tell, or
    // waits a moment for the one that has.
    void stopWhenBothEnded();
    void onEndWaitOver();

    int64_t id;
    QString logPrefix;
    QPointer<QWebSocket> socket;
    FrameWriter writer;
    ClientFrameCheck frameCheck;
    const ServerConfig* config;
    RawPacketEndpoint relay;
    std::shared_ptr<MediaProducer> producer;
    uint16_t port_;
    ExtCloseCode closeCode = CloseNormal;
    QString closeReason;
    bool stopped = false;
    bool finishedSent = false;
    bool sending = false;
    // Runs while messages wait for a client socket that holds its bound.
    QTimer slowTimer;
    bool streamEnded = false;
    bool producerEnded = false;
    // Runs while one of the stream and the producer has ended and the other is awaited.
    QTimer endWait;
};

} // namespace tidecast
