// Messages written straight to the browser's connection: the connection is
// found among the WebSocket server's children on the Qt in use, the frames
// arrive byte for byte, and none follows the close frame.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "epolldispatcher.h"
#include "framewriter.h"
#include "loopbackclient.h"

namespace {

struct Frame {
    int first; // FIN, RSV and opcode
    bool masked;
    std::string payload;
};

// A message: its first frame with the payload of all its frames. Qt's own
// path splits large messages; the direct one never does.
struct Message {
    int opcode;
    int frames;
    bool masked;
    std::string payload;
};

// A browser on a plain blocking socket: the handshake, then every frame up
// to the end of the connection, answering the server's close frame unless
// told not to.
class RawClient {
public:
    explicit RawClient(uint16_t port) : port(port) {}

    void run()
    {
        fd = loopbackclient::connect(port);
        ASSERT_GE(fd, 0);
        const timeval limit = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string& request = loopbackclient::handshake;
        ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
        while (buffer.find("\r\n\r\n") == std::string::npos)
            ASSERT_TRUE(fill()) << "no handshake answer";
        ASSERT_EQ(buffer.compare(0, 12, "HTTP/1.1 101"), 0) << buffer;
        buffer.erase(0, buffer.find("\r\n\r\n") + 4);
        bool open = false; // a message waits for its continuation
        for (;;) {
            Frame frame;
            if (!next(frame))
                break;
            const int opcode = frame.first & 0x0f;
            EXPECT_EQ(frame.first & 0x70, 0) << "reserved bits";
            if (opcode == 0 && open) {
                messages.back().payload += frame.payload;
                messages.back().frames++;
                messages.back().masked |= frame.masked;
            } else {
                EXPECT_FALSE(open) << "a message before the last one ended";
                messages.push_back(Message{opcode, 1, frame.masked, frame.payload});
            }
            open = !(frame.first & 0x80);
            if (opcode == 8 && answerClose) {
                // A masked close frame with the server's code.
                const unsigned char reply[] = {0x88, 0x82, 0, 0, 0, 0,
                                               uint8_t(frame.payload[0]), uint8_t(frame.payload[1])};
                // The server may have closed the connection with its frame.
                (void)!send(fd, reply, sizeof reply, MSG_NOSIGNAL);
            }
        }
        EXPECT_TRUE(buffer.empty()) << "a part frame at the end";
        close(fd);
    }

    std::vector<Message> messages;
    bool answerClose = true;

private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
        return true;
    }

    bool take(size_t n, std::string& out)
    {
        while (buffer.size() < n) {
            if (!fill())
                return false;
        }
        out = buffer.substr(0, n);
        buffer.erase(0, n);
        return true;
    }

    bool next(Frame& frame)
    {
        std::string head;
        if (!take(2, head))
            return false;
        frame.first = uint8_t(head[0]);
        frame.masked = uint8_t(head[1]) & 0x80;
        uint64_t size = uint8_t(head[1]) & 0x7f;
        std::string extended;
        if (size >= 126) {
            if (!take(size == 126 ? 2 : 8, extended))
                return false;
            size = 0;
            for (char c : extended)
                size = size << 8 | uint8_t(c);
        }
        return take(size_t(size), frame.payload);
    }

    uint16_t port;
    int fd = -1;
    std::string buffer;
};

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((seed * 31 + i * 7 + i / 251) & 0xff);
    return data;
}

} // namespace

TEST(FrameWriter, WritesPastQtOnALoopbackServerAndNothingAfterTheClose)
{
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    RawClient client(server.serverPort());
    // A connection that waits for the close's answer stays up meanwhile.
    client.answerClose = false;
    // The end: the browser has seen the end of the connection and the last
    // message has been tried.
    bool browserDone = false, lastSent = false;
    std::thread browser([&] {
        client.run();
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                browserDone = true;
                if (lastSent)
                    QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
    });

    // Every length form of the frame header and its edges, and one message
    // larger than the kernel takes at once.
    const int sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 65537, 4 << 20, 3};
    std::vector<QByteArray> sent;
    quint64 directBeforeClose = 0;
    bool found = false;
    bool sawEmptyBuffer = false;
    std::unique_ptr<QWebSocket> socket;
    std::unique_ptr<tidecast::FrameWriter> writer;
    // Steps taken whenever the socket holds nothing: the messages once the
    // handshake's answer has gone, the close once they have, and one more
    // message once the close frame has gone too.
    int step = 0;
    QPointer<QTcpSocket> tcp;
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, [&] {
        if (writer->bytesToWrite() > 0)
            return;
        if (step++ == 0) {
            for (int size : sizes) {
                sent.push_back(pattern(size, int(sent.size())));
                const bool empty = writer->bytesToWrite() == 0;
                const quint64 before = writer->directMessages();
                writer->sendBinaryMessage(sent.back());
                // With nothing waiting in the socket, a message goes straight to the kernel.
                if (empty) {
                    sawEmptyBuffer = true;
                    EXPECT_EQ(writer->directMessages(), before + 1) << size;
                }
            }
            writer->flush();
            directBeforeClose = writer->directMessages();
            return;
        }
        // No message goes after the close frame: neither right after the
        // close nor once nothing is buffered, while the connection may still
        // be up waiting for the answer.
        if (step == 2) {
            socket->close(QWebSocketProtocol::CloseCodeNormal);
            EXPECT_NE(socket->state(), QAbstractSocket::ConnectedState);
        } else {
            idle.stop();
        }
        writer->sendBinaryMessage(pattern(10, 99));
        writer->flush();
        EXPECT_EQ(writer->directMessages(), directBeforeClose) << "step " << step;
        if (step < 3)
            return;
        // The browser's end, as it never answers.
        if (tcp)
            tcp->abort();
        lastSent = true;
        if (browserDone)
            QCoreApplication::exit(0);
    });
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        socket.reset(server.nextPendingConnection());
        tcp = tidecast::FrameWriter::findConnection(&server, socket.get());
        found = tcp != nullptr;
        writer = std::make_unique<tidecast::FrameWriter>(socket.get(), tcp);
        idle.start(1);
    });
    QTimer::singleShot(60000, [] {
        ADD_FAILURE() << "the browser did not get to the end";
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    browser.join();

    // The connection the server-side socket runs on: otherwise every
    // message would silently go through Qt's own framing.
    EXPECT_TRUE(found);
    EXPECT_TRUE(sawEmptyBuffer);
    EXPECT_GE(directBeforeClose, 1u);
    ASSERT_EQ(client.messages.size(), sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        const Message& m = client.messages[i];
        EXPECT_EQ(m.opcode, 2) << i;
        EXPECT_FALSE(m.masked) << i;
        EXPECT_TRUE(m.payload == sent[i].toStdString()) << "message " << i << " of " << sent[i].size() << " bytes";
    }
    const Message& closing = client.messages.back();
    EXPECT_EQ(closing.opcode, 8);
    EXPECT_EQ(closing.payload, std::string("\x03\xe8", 2));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The server's own loop.
    QCoreApplication::setEventDispatcher(new tidecast::EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
