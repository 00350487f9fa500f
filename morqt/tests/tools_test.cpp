// The utilities that run outside programs, against doubles of rest_api,
// configdb and saveconfig put first on PATH that record their argv.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSize>

#include <gtest/gtest.h>

#include <chrono>

#include "configuration.h"
#include "externalprocess.h"
#include "externalprocess_p.h"
#include "restapi.h"
#include "sysinfovalue.h"
#include "testutil.h"

namespace {

// Records its name and arguments in calls.log beside it (the argument count on
// a line, then name and arguments each ended by a NUL), prints the bytes of
// <name>.answer and exits with the number in <name>.exit.
const char kDouble[] = R"(#!/bin/sh
here=$(dirname "$0")
name=$(basename "$0")
{ printf '%s\n' "$#"; printf '%s\0' "$name" "$@"; } >> "$here/calls.log"
[ -f "$here/$name.answer" ] && cat "$here/$name.answer"
code=0
[ -f "$here/$name.exit" ] && code=$(cat "$here/$name.exit")
exit "$code"
)";

class ToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testutil::ensureApplication(); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const char* name : {"rest_api", "configdb", "saveconfig"})
            writeFile(name, kDouble, true);
        // Kept so TearDown can put it back. It also stays behind the folder in the new PATH,
        // because the doubles themselves need dirname, basename and cat.
        oldPath = qgetenv("PATH");
        qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
    }
    void TearDown() override { qputenv("PATH", oldPath); }

    void writeFile(const QString& name, const QByteArray& bytes, bool executable = false)
    {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        if (executable)
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void answer(const QByteArray& bytes, int exitCode = 0)
    {
        // Both files are written each time, so a failing exit code from an earlier answer does not
        // leak into the next one.
        writeFile("rest_api.answer", bytes);
        writeFile("rest_api.exit", QByteArray::number(exitCode));
    }
    // Every recorded call, in order.
    QList<QStringList> calls()
    {
        QList<QStringList> result;
        QFile f(dir.filePath("calls.log"));
        if (!f.open(QIODevice::ReadOnly))
            return result;
        const QByteArray log = f.readAll();
        int pos = 0;
        while (pos < log.size()) {
            const int eol = log.indexOf('\n', pos);
            if (eol < 0)
                break;
            const int count = log.mid(pos, eol - pos).toInt();
            pos = eol + 1;
            QStringList call;
            // The recorded count leaves out the tool's name, hence <=: a count of 2 is followed by
            // three strings, such as rest_api, GET and /channels.
            for (int i = 0; i <= count && pos < log.size(); i++) {
                const int end = log.indexOf('\0', pos);
                // Strings end at a NUL, not at a newline or space, so empty arguments and ones
                // with blanks come back intact.
                call << QString::fromUtf8(log.mid(pos, end - pos));
                pos = end + 1;
            }
            result << call;
        }
        // Reading consumes the log, so each comparison sees just the calls made since the previous
        // one. With no log the list is empty.
        QFile::remove(dir.filePath("calls.log"));
        return result;
    }

    QTemporaryDir dir;
    QByteArray oldPath;
};

TEST_F(ToolsTest, RestArgumentsArePassedExactlyWithoutAShell)
{
    answer("{}");
    restAPI::get("/channels");
    EXPECT_EQ(calls(), (QList<QStringList>{{"rest_api", "GET", "/channels"}}));

    // The parameters are given as size, action, rate but expected in key order, and a size becomes
    // width x height.
    restAPI::post("/channels/1/publishers/control/start",
                  {{"size", QSize(640, 360)}, {"action", "start"}, {"rate", 29.97}});
    EXPECT_EQ(calls(), (QList<QStringList>{{"rest_api", "POST", "/channels/1/publishers/control/start",
                                            "action=start", "rate=29.97", "size=640x360"}}));

    // Fractional sizes are rounded to whole numbers, 1.6 x 2.4 to 2x2, and a null QSize keeps Qt's
    // invalid size of -1 by -1.
    restAPI::put("/x", {{"size", QSizeF(1.6, 2.4)}});
    restAPI::del("/y", {{"size", QVariant(QMetaType::QSize, nullptr)}});
    EXPECT_EQ(calls(), (QList<QStringList>{{"rest_api", "PUT", "/x", "size=2x2"},
                                           {"rest_api", "DELETE", "/y", "size=-1x-1"}}));

    // Were any of this text run by a shell, a touch would create one of the two files checked
    // below; the recorded call also shows that it arrived as one unsplit argument.
    const QString hostile = "a;touch " + dir.filePath("pwned") + " $(touch " + dir.filePath("pwned2") + ") `id`";
    restAPI::get(hostile, {{"k", hostile}});
    EXPECT_EQ(calls(), (QList<QStringList>{{"rest_api", "GET", hostile, "k=" + hostile}}));
    EXPECT_FALSE(QFile::exists(dir.filePath("pwned")));
    EXPECT_FALSE(QFile::exists(dir.filePath("pwned2")));
}

TEST_F(ToolsTest, RestAnswersByKind)
{
    answer(R"({"state":"up","n":3})");
    QVariant v = restAPI::get("/a");
    ASSERT_EQ(v.userType(), QMetaType::QJsonObject);
    EXPECT_EQ(v.toJsonObject().value("state").toString(), "up");
    EXPECT_EQ(v.toJsonObject().value("n").toInt(), 3);

    answer("[1,2]");
    v = restAPI::get("/a");
    ASSERT_EQ(v.userType(), QMetaType::QJsonArray);
    EXPECT_EQ(v.toJsonArray(), (QJsonArray{1, 2}));

    // Looks like JSON but is not: its text.
    answer("{not json}");
    v = restAPI::get("/a");
    ASSERT_EQ(v.userType(), QMetaType::QString);
    EXPECT_EQ(v.toString(), "{not json}");

    // Text, cut at a NUL byte, decoded as UTF-8.
    answer(QByteArray("gr\xC3\xBC\xC3\x9F\0tail", 11));
    // The explicit length of 11 keeps the bytes after the NUL in the answer: six of text, the NUL
    // and four of tail.
    v = restAPI::get("/a");
    ASSERT_EQ(v.userType(), QMetaType::QString);
    EXPECT_EQ(v.toString(), QString::fromUtf8("gr\xC3\xBC\xC3\x9F"));

    // A picture.
    QImage picture(32, 18, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    answer(png);
    v = restAPI::get("/preview");
    ASSERT_EQ(v.userType(), QMetaType::QImage);
    EXPECT_EQ(v.value<QImage>().size(), QSize(32, 18));
    // PNG is lossless, so the colour can be compared exactly.
    EXPECT_EQ(v.value<QImage>().pixelColor(5, 5), QColor(Qt::red));

    // JPEG signature without a JPEG behind it: the raw bytes.
    const QByteArray broken("\xFF\xD8\xFF\x00garbage", 11);
    answer(broken);
    v = restAPI::get("/preview");
    ASSERT_EQ(v.userType(), QMetaType::QByteArray);
    EXPECT_EQ(v.toByteArray(), broken);
}

TEST_F(ToolsTest, RestFailuresGiveTheInvalidAnswer)
{
    // The body is valid JSON, so only the exit code can make the answer invalid.
    answer(R"({"state":"up"})", 1);
    EXPECT_FALSE(restAPI::get("/a").isValid()) << "non-zero exit, whatever it printed";
    answer("");
    EXPECT_FALSE(restAPI::get("/a").isValid()) << "nothing printed";
    // The search then goes on through the rest of PATH, so this needs a machine without a rest_api
    // of its own.
    QFile::remove(dir.filePath("rest_api"));
    EXPECT_FALSE(restAPI::get("/a").isValid()) << "the tool is missing";
    // A tool killed by a signal is a failure too, not exit code 0.
    writeFile("rest_api", "#!/bin/sh\necho '{\"a\":1}'\nkill -SEGV $$\n", true);
    // The script prints valid JSON before it dies, so the signal alone has to turn the answer into
    // a failure.
    EXPECT_FALSE(restAPI::get("/a").isValid());
}

TEST_F(ToolsTest, SaveConfigurationRunsTheToolsInOrder)
{
    // One configdb call per setting, in list order, then a single saveconfig with the description
    // after -d. The value with a semicolon and $(x) must stay one argument.
    EXPECT_TRUE(saveConfiguration({{"tapenode1", "REC_ENABLED", "on"}, {"morscreen/state", "VOLUME", "a b;$(x)"}},
                                  "Current channel ID, audio volume, screen are saved"));
    EXPECT_EQ(calls(), (QList<QStringList>{{"configdb", "set", "tapenode1", "REC_ENABLED", "on"},
                                           {"configdb", "set", "morscreen/state", "VOLUME", "a b;$(x)"},
                                           {"saveconfig", "-d", "Current channel ID, audio volume, screen are saved"}}));

    // An empty value is still passed as an argument, while an empty description drops -d
    // altogether.
    EXPECT_TRUE(saveConfiguration({{"tapenode1", "REC_ENABLED", ""}}, ""));
    EXPECT_EQ(calls(), (QList<QStringList>{{"configdb", "set", "tapenode1", "REC_ENABLED", ""}, {"saveconfig"}}));

    // With no settings neither tool runs, even though a description is given.
    EXPECT_TRUE(saveConfiguration({}, "nothing"));
    EXPECT_TRUE(calls().isEmpty());

    // The tools' failures are not looked at.
    writeFile("configdb.exit", "3");
    writeFile("saveconfig.exit", "4");
    EXPECT_TRUE(saveConfiguration({{"s", "k", "v"}}, "d"));
    // Two calls show that saveconfig still runs after configdb has failed.
    EXPECT_EQ(calls().size(), 2);
}

TEST_F(ToolsTest, ExternalProcessExitCodesAndOutputLines)
{
    writeFile("printer", "#!/bin/sh\nprintf 'one\\n\\ntwo\\n'\necho oops >&2\nexit 3\n", true);
    QStringList lines;
    EXPECT_EQ(execExternalProcess(dir.filePath("printer"), {}, lines), 3);
    // The output is split at newlines, so the final one leaves an empty last entry and the blank
    // line stays. The error output, oops, is not among the lines.
    EXPECT_EQ(lines, (QStringList{"one", "", "two", ""}));
    EXPECT_EQ(execExternalProcess(dir.filePath("printer"), {}), (QStringList{"one", "", "two", ""}));

    // Output is cut at its first NUL byte and read as Latin-1.
    writeFile("nul", "#!/bin/sh\nprintf 'caf\\351\\0after\\n'\n", true);
    EXPECT_EQ(execExternalProcess(dir.filePath("nul"), {}, lines), 0);
    // Octal 351 is the byte E9. There is no empty last entry here because the newline lies behind
    // the NUL.
    EXPECT_EQ(lines, (QStringList{QString::fromLatin1("caf\xE9")}));

    // Arguments arrive unchanged, one each.
    writeFile("args", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n", true);
    EXPECT_EQ(execExternalProcess(dir.filePath("args"), {"a b", ";ls", "$(id)", ""}, lines), 0);
    EXPECT_EQ(lines, (QStringList{"[a b]", "[;ls]", "[$(id)]", "[]", ""}));

    // A program that cannot start is not reported as success.
    EXPECT_EQ(execExternalProcess(dir.filePath("missing"), {}, lines), -1);
    // The list is replaced, not added to: nothing of the previous run's lines remains, and empty
    // output splits into one empty string.
    EXPECT_EQ(lines, QStringList{""});
    writeFile("crasher", "#!/bin/sh\necho partial\nkill -KILL $$\n", true);
    // Death by a signal gives the same -1 as a program that never started.
    EXPECT_EQ(execExternalProcess(dir.filePath("crasher"), {}, lines), -1);
}

TEST_F(ToolsTest, ChildInputIsClosedAndSlowChildrenAreKilled)
{
    // A child reading its input sees the end at once instead of hanging.
    writeFile("reader", "#!/bin/sh\ncat\necho done\n", true);
    const auto started = std::chrono::steady_clock::now();
    QStringList lines;
    // cat ends only at the end of its input, so an inherited open input could block here.
    EXPECT_EQ(execExternalProcess(dir.filePath("reader"), {}, lines), 0);
    EXPECT_EQ(lines, (QStringList{"done", ""}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // exec turns the shell into the sleep, so killing the child ends the sleep itself and leaves
    // no grandchild holding the output open.
    writeFile("sleeper", "#!/bin/sh\necho started\nexec sleep 30\n", true);
    const morqt::ProcessResult r = morqt::runProcess(dir.filePath("sleeper"), {}, 300);
    EXPECT_EQ(r.exitCode, -1);
    // What the child printed before it was killed is still returned.
    EXPECT_EQ(r.output, "started\n");
}

TEST(SysinfoValue, WholeTextOrDefault)
{
    QTemporaryDir board;
    ASSERT_TRUE(board.isValid());
    const QByteArray old = qgetenv("SYSINFO_PROFILE");
    // Points the lookup at the temporary folder, where the value's name is a relative file path.
    qputenv("SYSINFO_PROFILE", board.path().toUtf8());
    ASSERT_TRUE(QDir(board.path()).mkpath("network"));
    QFile f(board.filePath("network/state"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("up\n");
    f.close();
    // The text comes back whole, with its trailing newline; callers that compare values must allow
    // for it.
    EXPECT_EQ(getSysinfoValue("network/state", "?"), "up\n");
    EXPECT_EQ(getSysinfoValue("network/missing", QString::fromUtf8("d\xC3\xA9")), QString::fromUtf8("d\xC3\xA9"));
    qputenv("SYSINFO_PROFILE", old);
}

} // namespace
