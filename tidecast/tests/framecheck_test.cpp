// The check of client frames on a loopback Qt WebSocket server, whose
// connection Qt reads in its own queued calls: frames cut anywhere, sent
// with the handshake or after it, unmasked ones told once and masked ones
// never, while Qt itself still gets every message.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clientframecheck.h"
#include "framewriter.h"
#include "loopbackclient.h"

namespace {

// A binary frame of `size` zero bytes. Masked with the key 0, so that its
// payload stays zeros on the wire: read from anywhere but its start, the
// bytes look like the header of an unmasked frame.
std::string frame(size_t size, bool masked = true)
{
    std::string out(1, '\x82');
    const char maskBit = masked ? '\x80' : 0;
    if (size < 126) {
        out += char(maskBit | char(size));
    } else if (size <= 0xffff) {
        out += char(maskBit | 126);
        out += char(size >> 8);
        out += char(size);
    } else {
        out += char(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            out += char(size >> (8 * i));
    }
    if (masked)
        out += std::string(4, '\0');
    return out + std::string(size, '\0');
}

// Every length form and its edges.
std::string maskedFrames()
{
    std::string out;
    for (size_t size : {0, 1, 125, 126, 127, 65535, 65536, 3})
        out += frame(size);
    return out;
}

const int maskedFrameCount = 8;

// Sends `first` with the handshake in one write, then `rest` in pieces of
// 1, 2, 3, 5, 7, 11 and 1000 bytes in turn, each a moment after the other,
// then ends the connection once the server has answered.
void browse(uint16_t port, const std::string& first, const std::string& rest)
{
    const int fd = loopbackclient::connect(port);
    ASSERT_GE(fd, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string opening = loopbackclient::handshake + first;
    ASSERT_EQ(write(fd, opening.data(), opening.size()), ssize_t(opening.size()));
    char answer[4096];
    ASSERT_GT(read(fd, answer, sizeof answer), 0);
    const size_t pieces[] = {1, 2, 3, 5, 7, 11, 1000};
    size_t at = 0;
    for (int i = 0; at < rest.size(); ++i) {
        const size_t n = std::min(pieces[i % 7], rest.size() - at);
        ASSERT_EQ(send(fd, rest.data() + at, n, MSG_NOSIGNAL), ssize_t(n));
        at += n;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(fd);
}

struct Outcome {
    int unmasked = 0;
    int messages = 0;
    // Messages Qt had read when the unmasked frame was told.
    int messagesWhenTold = -1;
};

Outcome serve(const std::string& first, const std::string& rest)
{
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Outcome outcome;
    std::unique_ptr<QWebSocket> socket;
    std::unique_ptr<tidecast::ClientFrameCheck> check;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        socket.reset(server.nextPendingConnection());
        QTcpSocket* tcp = tidecast::FrameWriter::findConnection(&server, socket.get());
        EXPECT_NE(tcp, nullptr);
        check = std::make_unique<tidecast::ClientFrameCheck>(tcp);
        QObject::connect(check.get(), &tidecast::ClientFrameCheck::unmaskedFrame, [&] {
            ++outcome.unmasked;
            outcome.messagesWhenTold = outcome.messages;
        });
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived, [&] { ++outcome.messages; });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [] { QCoreApplication::exit(0); });
    });
    std::thread browser(browse, server.serverPort(), first, rest);
    QTimer::singleShot(60000, [] {
        ADD_FAILURE() << "the browser did not end";
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    browser.join();
    return outcome;
}

} // namespace

TEST(ClientFrameCheck, TellsTheFirstUnmaskedFrameWhereverTheFramesBreak)
{
    const std::string unmasked = frame(3, false);
    const struct {
        const char* name;
        std::string first, rest;
        int unmasked, messages;
        int framesAhead; // of the first unmasked one
    } cases[] = {
        {"masked, in pieces", "", maskedFrames(), 0, maskedFrameCount, -1},
        {"masked, the first ones with the handshake", maskedFrames().substr(0, 200), maskedFrames().substr(200), 0,
         maskedFrameCount, -1},
        {"an unmasked one after them", "", maskedFrames() + unmasked + frame(5), 1, maskedFrameCount + 2,
         maskedFrameCount},
        {"an unmasked one with the handshake", unmasked, maskedFrames(), 1, maskedFrameCount + 1, 0},
        {"two unmasked ones", "", unmasked + maskedFrames() + unmasked, 1, maskedFrameCount + 2, 0},
    };
    for (const auto& c : cases) {
        const Outcome outcome = serve(c.first, c.rest);
        EXPECT_EQ(outcome.unmasked, c.unmasked) << c.name;
        // Told before Qt has read the frame (an unmasked close frame Qt would answer itself).
        EXPECT_LE(outcome.messagesWhenTold, c.framesAhead) << c.name;
        // Qt reads on undisturbed, the unmasked frames included.
        EXPECT_EQ(outcome.messages, c.messages) << c.name;
    }
}
