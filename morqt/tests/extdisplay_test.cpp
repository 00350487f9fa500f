// Display output configuration on the stand-in DRM device: the board outputs
// file, connector choice, the eglfs KMS configuration text, connection
// probes, and the primary screen read from other threads.
#include <QGuiApplication>
#include <QScreen>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "drm_standin.h"
#include "extdisplay.h"
#include "testutil.h"

using namespace extdisplay;

namespace {

// A parse error is recorded without stopping the test. The caller then gets an empty object, which
// also fails its comparison.
QJsonObject parse(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    return document.object();
}

QJsonObject connector(int id, int type, int typeId, const char* connection)
{
    return QJsonObject{{"id", id}, {"type", type}, {"type_id", typeId}, {"connection", connection}};
}

// The mask is text here although the board file holds a number. Without one the key is left out
// altogether, as expected for ignored outputs, since the comparisons are of whole objects.
QJsonObject output(const char* name, const char* mode, const char* crtcmask = nullptr)
{
    QJsonObject entry{{"name", name}, {"mode", mode}};
    if (crtcmask)
        entry.insert("crtcmask", crtcmask);
    return entry;
}

// Tests compare against this complete object, so an additional or absent key in the built
// configuration fails them. The order of keys does not matter, but that of the outputs does.
QJsonObject config(const QJsonArray& outputs)
{
    return QJsonObject{{"device", "/dev/dri/card0"},
                       {"hwcursor", false},
                       {"pbuffers", false},
                       {"separateScreens", false},
                       {"outputs", outputs}};
}

// Points the code at a state file and a board file in a temporary directory through environment
// variables. Neither file exists until a test writes it, so a test starts with no device and no
// board list. The helpers replace a file as a whole and may be called repeatedly within one test.
class ExtDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        drm::setBackend(drmstandin::backend());
        state = dir.filePath("drm.json");
        board = dir.filePath("outputs.json");
        setenv("DRM_STANDIN_STATE", qPrintable(state), 1);
        setenv("EXTDISPLAY_OUTPUTS_CONFIG", qPrintable(board), 1);
        // Some tests check that this variable stays unset, so a value inherited from the
        // environment has to go first.
        unsetenv("QT_QPA_EGLFS_KMS_CONFIG");
    }
    // The directory is deleted with the fixture, and later tests must not be left with variables
    // that name files in it.
    void TearDown() override
    {
        unsetenv("DRM_STANDIN_STATE");
        unsetenv("EXTDISPLAY_OUTPUTS_CONFIG");
        unsetenv("QT_QPA_EGLFS_KMS_CONFIG");
    }

    // The file is flushed and closed when the function returns, so the next call of the tested
    // code reads the whole text. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void writeFile(const QString& path, const QByteArray& text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // `extra` carries other top-level members of the state, such as "resources" or "screens". The
    // connectors go in last and would replace a member of that name.
    void writeConnectors(const QJsonArray& connectors, const QJsonObject& extra = {})
    {
        QJsonObject object = extra;
        object.insert("connectors", connectors);
        writeFile(state, QJsonDocument(object).toJson());
    }
    void writeBoard(const QJsonObject& outputs) { writeFile(board, QJsonDocument(QJsonObject{{"outputs", outputs}}).toJson()); }
    // Gives HDMI1 and HDMI2, in that order, with the given connection states.
    void twoHdmi(const char* first, const char* second)
    {
        writeConnectors({connector(40, 11, 1, first), connector(41, 11, 2, second)});
    }

    QTemporaryDir dir;
    QString state;
    QString board;
};

TEST_F(ExtDisplayTest, WithoutABoardFileTheIdNamesTheConnector)
{
    twoHdmi("connected", "connected");
    const OutputInfo info = setEGLFSKMSOutput("HDMI1", "1920x1080", QSize(3840, 2160), false);
    EXPECT_EQ(info.id, "HDMI1");
    EXPECT_EQ(info.name, "HDMI1");
    EXPECT_TRUE(info.audio.isEmpty());
    // Without a board file the mask is -1, and the connector that was not chosen is listed with
    // mode "ignore" rather than left out.
    const QJsonObject expected = config({output("HDMI1", "1920x1080", "-1"), output("HDMI2", "ignore")});
    EXPECT_EQ(parse(qgetenv("QT_QPA_EGLFS_KMS_CONFIG")), expected);
    // Building alone gives the same object as the one set in the environment. The different size
    // argument makes no difference to it here.
    EXPECT_EQ(buildEGLFSKMSConfig("HDMI1", "1920x1080", QSize(), false), expected);
    EXPECT_FALSE(qgetenv("QT_QPA_EGLFS_KMS_CONFIG").contains('\n')); // compact text
}

TEST_F(ExtDisplayTest, ConnectorChoiceFollowsTheBoardListAndConnections)
{
    writeBoard({{"hdmi", QJsonObject{{"name", "HDMI Out"},
                                     {"audio", "hdmi_sound"},
                                     {"qtconnectors", QJsonArray{"HDMI1", "HDMI2"}},
                                     {"crtcmask", 2}}}});
    // The first connected entry of the board's list wins, so HDMI1 is taken when both are
    // connected. "unknown" does not count as connected. If none is, the first entry is used
    // anyway, unless connectedOnly is set, which gives no output at all.
    struct Case {
        const char* first;
        const char* second;
        bool connectedOnly;
        const char* chosen; // null: no configuration
    } cases[] = {
        {"disconnected", "connected", false, "HDMI2"},
        {"connected", "connected", false, "HDMI1"},
        {"disconnected", "disconnected", false, "HDMI1"},
        {"disconnected", "unknown", false, "HDMI1"},
        {"disconnected", "disconnected", true, nullptr},
        {"disconnected", "connected", true, "HDMI2"},
    };
    for (const Case& c : cases) {
        twoHdmi(c.first, c.second);
        // Otherwise the row that expects no configuration would find the one set by the row before
        // it.
        unsetenv("QT_QPA_EGLFS_KMS_CONFIG");
        const OutputInfo info = setEGLFSKMSOutput("hdmi", "", QSize(), c.connectedOnly);
        if (!c.chosen) {
            EXPECT_TRUE(info.id.isEmpty());
            EXPECT_FALSE(qEnvironmentVariableIsSet("QT_QPA_EGLFS_KMS_CONFIG"));
            continue;
        }
        EXPECT_EQ(info.id, "hdmi");
        EXPECT_EQ(info.name, "HDMI Out");
        EXPECT_EQ(info.audio, "hdmi_sound");
        // The outputs stay in the device's order whichever is chosen; only the mode and the mask
        // move from one entry to the other.
        const bool firstChosen = std::strcmp(c.chosen, "HDMI1") == 0;
        // An empty mode becomes "preferred".
        EXPECT_EQ(parse(qgetenv("QT_QPA_EGLFS_KMS_CONFIG")),
                  config({firstChosen ? output("HDMI1", "preferred", "2") : output("HDMI1", "ignore"),
                          firstChosen ? output("HDMI2", "ignore") : output("HDMI2", "preferred", "2")}))
            << c.first << " " << c.second;
    }
}

TEST_F(ExtDisplayTest, FixedModesUseTheirModelines)
{
    twoHdmi("connected", "disconnected");
    // A mode is replaced only when the board asks for fixed modes and the text matches a known
    // mode exactly; a refresh suffix or an unlisted size passes unchanged. The modelines give 60
    // Hz: 74.25 MHz / (1650 * 750), and 101.088 MHz / (1560 * 1080).
    struct Case {
        bool fixed;
        const char* mode;
        QString expected;
    } cases[] = {
        {true, "1280x720", "74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync"},
        {true, "1400x1050", "101.088 1400 1448 1480 1560 1050 1053 1057 1080 +hsync -vsync"},
        {true, "1280x720@50", "1280x720@50"},
        {true, "800x600", "800x600"},
        {true, "preferred", "preferred"},
        {false, "1280x720", "1280x720"},
    };
    for (const Case& c : cases) {
        // Rewritten for each row, which works because the board file is read again when the
        // configuration is built.
        writeBoard({{"out", QJsonObject{{"qtconnectors", QJsonArray{"HDMI1"}}, {"fixed-modes", c.fixed}}}});
        const QJsonObject built = buildEGLFSKMSConfig("out", c.mode, QSize(), false);
        EXPECT_EQ(built["outputs"].toArray()[0].toObject()["mode"].toString(), c.expected) << c.mode;
    }
    EXPECT_EQ(getFixedModeDetails().size(), 6);
}

TEST_F(ExtDisplayTest, BoardFileRecordsAndErrors)
{
    // Mixes good members with wrong types: a number among the connector names, a fractional and a
    // quoted mask, a text for a flag, and an output that is no object.
    writeFile(board, R"({"outputs": {
        "a": {"name": "A", "audio": "snd", "qtconnectors": ["HDMI1", 7], "crtcmask": 3, "fixed-modes": true},
        "b": {"crtcmask": 2.5, "fixed-modes": "yes"},
        "c": {"crtcmask": "4"},
        "d": 12
    }})");
    const BoardOutputInfo a = getOutputConnectorInfo("a");
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.name, "A");
    EXPECT_EQ(a.audio, "snd");
    // A number in the list is turned into text, unlike the quoted mask of "c" below, which is not
    // turned into a number.
    EXPECT_EQ(a.qtconnectors, QStringList({"HDMI1", "7"}));
    EXPECT_EQ(a.crtcmask, 3);
    EXPECT_TRUE(a.fixedModes);
    const BoardOutputInfo b = getOutputConnectorInfo("b");
    // 2.5 is no whole number, so the mask falls back to -1, the value used when none is given.
    // Likewise "yes" is not taken as true.
    EXPECT_EQ(b.crtcmask, -1);
    EXPECT_FALSE(b.fixedModes);
    EXPECT_TRUE(b.qtconnectors.isEmpty());
    EXPECT_EQ(getOutputConnectorInfo("c").crtcmask, -1);
    // Members that are not objects, and ids the file does not name, give the empty record.
    for (const char* id : {"d", "unknown"}) {
        const BoardOutputInfo none = getOutputConnectorInfo(id);
        EXPECT_TRUE(none.id.isEmpty()) << id;
        // 0 marks the empty record, whereas an output that exists but has no usable mask gets -1.
        EXPECT_EQ(none.crtcmask, 0) << id;
    }
    // With both connectors present and connected, the empty results below can only come from the
    // unknown id.
    twoHdmi("connected", "connected");
    EXPECT_TRUE(buildEGLFSKMSConfig("unknown", "preferred", QSize(), false).isEmpty());
    EXPECT_TRUE(setEGLFSKMSOutput("unknown", "preferred", QSize(), false).id.isEmpty());
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_QPA_EGLFS_KMS_CONFIG"));
    // A file that is not a JSON object names no output at all.
    for (const QByteArray& text : {QByteArray("not json"), QByteArray("[1, 2]"), QByteArray()}) {
        // A broken file differs from an absent one: there is no fallback that takes the id as a
        // connector name, so even HDMI1 gives nothing.
        writeFile(board, text);
        EXPECT_TRUE(getOutputConnectorInfo("a").id.isEmpty());
        EXPECT_TRUE(buildEGLFSKMSConfig("HDMI1", "preferred", QSize(), false).isEmpty());
    }
    // Unset, the default path is used (absent here: the fallback record).
    unsetenv("EXTDISPLAY_OUTPUTS_CONFIG");
    // The machine running the test may have a file at the default path; its contents are unknown,
    // so the check is then left out.
    if (!QFile::exists("/tmp/extdisplay/outputs.json")) {
        EXPECT_EQ(getOutputConnectorInfo("HDMI2").qtconnectors, QStringList({"HDMI2"}));
    }
}

TEST_F(ExtDisplayTest, DevicesAndConnectorsThatCannotBeRead)
{
    // No device, or no resources: no configuration and no connection.
    EXPECT_TRUE(buildEGLFSKMSConfig("HDMI1", "preferred", QSize(), false).isEmpty());
    // No state file has been written yet, which stands for a device that cannot be opened.
    EXPECT_FALSE(isOutputConnected("HDMI1"));
    // The connector is listed as connected, so it is the failed read of the resources that makes
    // both answers negative.
    writeConnectors({connector(40, 11, 1, "connected")}, {{"resources", false}});
    EXPECT_TRUE(buildEGLFSKMSConfig("HDMI1", "preferred", QSize(), false).isEmpty());
    EXPECT_FALSE(isOutputConnected("HDMI1"));
    // An unreadable connector is left out of the outputs.
    QJsonObject hidden = connector(39, 1, 1, "connected");
    hidden.insert("readable", false);
    writeConnectors({hidden, connector(40, 11, 1, "connected"), connector(42, 15, 3, "disconnected")});
    // The hidden connector would have been VGA1. Type 15 has no name of its own and shows up as
    // UNKNOWN with its type_id.
    EXPECT_EQ(buildEGLFSKMSConfig("HDMI1", "preferred", QSize(), false),
              config({output("HDMI1", "preferred", "-1"), output("UNKNOWN3", "ignore")}));
}

TEST_F(ExtDisplayTest, ConnectionIsTheFullProbesAnswer)
{
    QJsonObject stale = connector(40, 11, 1, "disconnected");
    // The two answers disagree on purpose: the quick one says connected, the full probe says
    // disconnected, and the probe must win.
    stale.insert("current_connection", "connected");
    QJsonObject unprobed = connector(41, 10, 1, "connected");
    unprobed.insert("probe", false);
    QJsonObject again = connector(43, 10, 1, "connected"); // the same name once more
    writeConnectors({stale, unprobed, again, connector(42, 14, 1, "connected")});
    EXPECT_FALSE(isOutputConnected("HDMI1"));
    EXPECT_TRUE(isOutputConnected("DP1")); // the probe of 41 gives nothing: 43 is probed
    EXPECT_TRUE(isOutputConnected("eDP1"));
    EXPECT_FALSE(isOutputConnected("VGA1"));
    EXPECT_FALSE(isOutputConnected(""));
    // With no board file the id names the connector, so "eDP1" is looked up and the name "panel"
    // plays no part.
    EXPECT_TRUE(isEGLFSKMSOutputConnected(OutputInfo("eDP1", "panel", "")));
    // The state is read again on every call.
    writeConnectors({connector(42, 14, 1, "disconnected")});
    EXPECT_FALSE(isOutputConnected("eDP1"));
}

TEST(ConnectorNames, TypeNameAndTypeId)
{
    // Indexed by DRM connector type. Several types share a name, such as 2 to 4 for DVI, and the
    // last two entries check types that have no name.
    const char* names[] = {"None", "VGA", "DVI", "DVI", "DVI", "Composite", "TV", "LVDS",
                           "CTV", "DIN", "DP", "HDMI", "HDMI", "TV", "eDP", "UNKNOWN", "UNKNOWN"};
    // The type_id differs from the type, so mixing up the two arguments would show: type 11 with
    // type_id 12 must give "HDMI12".
    for (uint32_t type = 0; type < sizeof names / sizeof names[0]; type++)
        EXPECT_EQ(drm::nameForConnector(type, type + 1), QString(names[type]) + QString::number(type + 1)) << type;
}

// ---- the primary screen ----

// Runs first: before any application object there is no screen.
TEST(CurrentOutput, WithoutAScreenThereIsNoModeAndNoConnection)
{
    // Holds only while no earlier test in the process has created an application. The next test
    // creates one, so these two cannot change places.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    const VideoMode mode = getCurrentOutputVideoMode();
    EXPECT_EQ(mode.size, QSize(0, 0));
    EXPECT_EQ(mode.refreshRate, 0);
    EXPECT_FALSE(isCurrentOutputConnected());
}

TEST(CurrentOutput, OtherThreadsGetTheGuiThreadsAnswerAndNeverWaitLongForIt)
{
    testutil::ensureApplication<QGuiApplication>();
    // The reference answer, taken directly on the GUI thread before a worker asks.
    const VideoMode onGui = getCurrentOutputVideoMode();
    ASSERT_GE(onGui.size.width(), 1);
    EXPECT_GT(onGui.refreshRate, 0);

    // The GUI thread runs its event loop: a worker gets the same answer.
    VideoMode fromWorker;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fromWorker = getCurrentOutputVideoMode();
        done = true;
    });
    // The worker's request is answered by events on this thread, so they must be processed while
    // it waits; joining straight away would leave it unanswered. At 10 ms a round at most, this
    // lasts about 3 s at the longest.
    for (int i = 0; i < 300 && !done; i++)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // fromWorker is a plain variable. Joining the thread orders its write before the reads below.
    worker.join();
    EXPECT_EQ(fromWorker.size, onGui.size);
    EXPECT_EQ(fromWorker.refreshRate, onGui.refreshRate);

    // The GUI thread is busy and runs no events: the worker comes back with the
    // last answer while the GUI thread is still busy.
    done = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread blocked([&] {
        fromWorker = getCurrentOutputVideoMode();
        isCurrentOutputConnected();
        done = true;
    });
    // Sleeps and deliberately processes no events, since doing so would answer the worker and
    // repeat the case above. The 5 s are the test's own limit.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked before the join, which would otherwise wait for a slow worker and hide that it had
    // been held up.
    EXPECT_TRUE(done);
    blocked.join();
    EXPECT_EQ(fromWorker.size, onGui.size);
    QCoreApplication::processEvents(); // the late requests find nobody waiting
}

// A platform that does not name its screens like the connectors (xcb under
// Xvfb) is matched through the stand-in's screen map. (A suite of its own, run
// after the one that needs no application object yet.)
class CurrentOutputScreenMap : public ExtDisplayTest {};

TEST_F(CurrentOutputScreenMap, TheCurrentOutputIsTheConnectorItsScreenMapsTo)
{
    testutil::ensureApplication<QGuiApplication>();
    ASSERT_TRUE(QGuiApplication::primaryScreen());
    const QString screen = QGuiApplication::primaryScreen()->name();
    // One connected and one disconnected connector, so the answer shows which of them the screen
    // was matched to.
    const QJsonArray connectors{connector(40, 11, 1, "connected"), connector(41, 11, 2, "disconnected")};
    writeConnectors(connectors);
    EXPECT_FALSE(isCurrentOutputConnected()) << qPrintable(screen) << " names no connector";
    writeConnectors(connectors, QJsonObject{{"screens", QJsonObject{{screen, "HDMI1"}}}});
    EXPECT_TRUE(isCurrentOutputConnected());
    // The same screen now maps to the disconnected connector, so a true answer would mean that the
    // map was not read again or that just any connected connector was accepted.
    writeConnectors(connectors, QJsonObject{{"screens", QJsonObject{{screen, "HDMI2"}}}});
    EXPECT_FALSE(isCurrentOutputConnected());
    // HDMI1 is connected, but the entry belongs to another screen and must not be used for this
    // one.
    writeConnectors(connectors, QJsonObject{{"screens", QJsonObject{{"other", "HDMI1"}}}});
    EXPECT_FALSE(isCurrentOutputConnected());
}

} // namespace
