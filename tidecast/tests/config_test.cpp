// The command line as the configuration record sees it: accepted values and
// every rejection with its message.
#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <stdexcept>

#include "serverconfig.h"

using tidecast::ServerConfig;

namespace {

// Parses the arguments (after the program name); the rejection message, or "".
std::string parseArgs(const QStringList& args, ServerConfig& config)
{
    // parse() only reports an error, where process() would print it and exit the test program.
    QCommandLineParser parser;
    parser.addHelpOption();
    ServerConfig::addOptions(parser);
    if (!parser.parse(QStringList{"tidecast"} + args))
        return "parser: " + parser.errorText().toStdString();
    // invalid_argument derives from logic_error, so it has to be caught first, or its rejections
    // would come out with the other prefix. The prefixes let a test check the exception's type
    // along with its text.
    try {
        config.parse(parser);
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic_error: ") + e.what();
    }
    return "";
}

// The empty key holds only while the variable named by keyEnvironmentVariable is unset, since a
// run without key options reads it. The default range of 9000 to 9999 has 1000 ports, one for each
// of the 1000 connections.
TEST(ServerConfig, Defaults)
{
    ServerConfig config;
    ASSERT_EQ(parseArgs({}, config), "");
    EXPECT_EQ(config.maxConnections(), 1000u);
    EXPECT_EQ(config.address(), QHostAddress(QHostAddress::Any));
    EXPECT_EQ(config.port(), 8889);
    EXPECT_EQ(config.sslMode(), QWebSocketServer::NonSecureMode);
    EXPECT_EQ(config.portRange().first, 9000);
    EXPECT_EQ(config.portRange().last, 9999);
    EXPECT_EQ(config.producerPath(), "/usr/bin/tidecast_producer");
    EXPECT_TRUE(config.authEnabled());
    EXPECT_TRUE(config.jwtKey().isEmpty());
    EXPECT_EQ(config.logLevel(), "info");
    EXPECT_FALSE(config.logToStdout());
}

// A row relies on the defaults for what it leaves out: -m 500 and -m 1001 are both refused against
// the default 1000 ports, so the two counts have to match. The range 32000:40000 has 8001 ports
// and would fail on size too, but gets the range message, as that check comes first. The port 9500
// + 65536 is cut to 16 bits and lands on 9500, inside the range.
TEST(ServerConfig, Rejections)
{
    const std::string format = "logic_error: wrong port range format (it should be \"start:end\")";
    const std::string range = "invalid_argument: invalid port range";
    const std::string size = "logic_error: port range must not exceed number of connections";
    const std::string inside = "logic_error: web socket port must not be included into port range";
    const struct {
        QStringList args;
        std::string expected;
    } cases[] = {
        {{"-a", "localhost"}, "invalid_argument: invalid address"},
        {{"--address", "1.2.3.4.5"}, "invalid_argument: invalid address"},
        {{"-r", "9000"}, format},
        {{"-r", ""}, format},
        {{"-r", "9999:9000"}, range},
        {{"-r", "32768:32768", "-m", "1"}, range},
        {{"-r", "32000:40000"}, range},
        {{"-r", "0:999"}, range},
        {{"-r", "x:999"}, range},
        {{"-m", "500"}, size},
        {{"-m", "many"}, size},
        {{"-m", "1001"}, size},
        {{"-p", "9500"}, inside},
        {{"-p", "9000"}, inside},
        {{"-p", "9999"}, inside},
        {{"-p", QString::number(9500 + 65536)}, inside},
        // Checked in this order: the range size before the port inside it.
        {{"-m", "5", "-p", "9500"}, size},
    };
    for (const auto& c : cases) {
        // A new record for each row, so that no value carries over from the row before.
        ServerConfig config;
        EXPECT_EQ(parseArgs(c.args, config), c.expected) << c.args.join(' ').toStdString();
    }
}

TEST(ServerConfig, AcceptedValues)
{
    ServerConfig config;
    // The port 8889 + 65536 is cut to 16 bits and reads back as 8889. The range 9000:9499 has 500
    // ports, which matches -m 500.
    ASSERT_EQ(parseArgs({"-a", "127.0.0.1", "-p", QString::number(8889 + 65536), "-m", "500", "-r", "9000:9499",
                         "-s", "--producer", "/bin/p", "-v", "debug", "--vstd"},
                        config),
              "");
    EXPECT_EQ(config.address(), QHostAddress("127.0.0.1"));
    EXPECT_EQ(config.port(), 8889);
    EXPECT_EQ(config.maxConnections(), 500u);
    EXPECT_EQ(config.sslMode(), QWebSocketServer::SecureMode);
    EXPECT_EQ(config.producerPath(), "/bin/p");
    EXPECT_EQ(config.logLevel(), "debug");
    EXPECT_TRUE(config.logToStdout());

    ServerConfig extra;
    // A third field after the end port is ignored.
    ASSERT_EQ(parseArgs({"-r", "9000:9999:7", "--address", "::1"}, extra), "");
    EXPECT_EQ(extra.portRange().last, 9999);
    EXPECT_EQ(extra.address(), QHostAddress("::1"));

    ServerConfig top;
    // 32767 is the highest port a range may hold; Rejections has 32768 refused. One port needs -m
    // 1.
    EXPECT_EQ(parseArgs({"-r", "32767:32767", "-m", "1"}, top), "");
}

// The option wins over the file, and the environment is read when neither is given. All three
// sources hold base64, and jwtKey() returns the decoded bytes.
TEST(ServerConfig, KeySources)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString keyFile = dir.filePath("key");
    {
        // The file is closed at the end of this block, which writes out its buffer before parse()
        // reads it. Its trailing newline must not end up in the key.
        QFile f(keyFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ZmlsZWtleQ==\n"); // "filekey"
    }
    // The variable belongs to the whole process: a value inherited from the caller must not take
    // part in the first cases.
    unsetenv(ServerConfig::keyEnvironmentVariable);

    ServerConfig fromOption;
    ASSERT_EQ(parseArgs({"--auth-key", "c2VjcmV0", "--auth-key-file", keyFile}, fromOption), "");
    EXPECT_EQ(fromOption.jwtKey(), "secret");

    ServerConfig fromFile;
    ASSERT_EQ(parseArgs({"--auth-key-file", keyFile}, fromFile), "");
    EXPECT_EQ(fromFile.jwtKey(), "filekey");

    ServerConfig missingFile;
    // A named file that cannot be read is an error, even though the key could be left out
    // altogether.
    EXPECT_EQ(parseArgs({"--auth-key-file", dir.filePath("none")}, missingFile),
              "invalid_argument: cannot read the auth key file");

    setenv(ServerConfig::keyEnvironmentVariable, "ZW52a2V5", 1); // "envkey"
    ServerConfig fromEnvironment;
    ASSERT_EQ(parseArgs({}, fromEnvironment), "");
    EXPECT_EQ(fromEnvironment.jwtKey(), "envkey");

    // With noauth no key is read, not even a missing file.
    ServerConfig noauth;
    ASSERT_EQ(parseArgs({"--noauth", "--auth-key", "c2VjcmV0", "--auth-key-file", dir.filePath("none")}, noauth), "");
    EXPECT_FALSE(noauth.authEnabled());
    EXPECT_TRUE(noauth.jwtKey().isEmpty());
    unsetenv(ServerConfig::keyEnvironmentVariable);
}

// samples/tidecast/options is read by the README's command as one argument a line.
TEST(ServerConfig, SampleOptionsLoadAsTheyAre)
{
    // Whoever runs the test must set this to the root of the source tree, as the path below is
    // built from it.
    const char* source = std::getenv("MORVANE_SOURCE");
    ASSERT_NE(source, nullptr);
    QFile file(QString::fromLocal8Bit(source) + "/samples/tidecast/options");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    // Skipping empty parts keeps the newline at the end of the file from adding an empty argument.
    const QStringList args = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    ServerConfig config;
    ASSERT_EQ(parseArgs(args, config), "");
    EXPECT_EQ(config.address(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(config.port(), 8889);
    // Four connections go with the four ports 9000 to 9003, so a change to one in the sample needs
    // the other changed too.
    EXPECT_EQ(config.maxConnections(), 4u);
    EXPECT_EQ(config.portRange().first, 9000);
    EXPECT_EQ(config.portRange().last, 9003);
    EXPECT_EQ(config.producerPath(), "build/tidecast/tests/tidecast_producer_double");
    EXPECT_TRUE(config.authEnabled());
    EXPECT_EQ(config.logLevel(), "debug");
    EXPECT_TRUE(config.logToStdout());
}

} // namespace
