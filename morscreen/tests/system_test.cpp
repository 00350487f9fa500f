// The system information helpers against doubles of the outside programs,
// the status board and configuration profiles of the test, sensor files of
// its own, and - when the test may (root) - network and mount namespaces of
// its own: a veth named eth0, and frame grabbers in a sysfs tree.
#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "controller/systeminfo.h"
#include "controller/systemutils.h"
#include "logger.h"
#include "morscreentest.h"

namespace {

using Calls = QList<QStringList>;

// Why the namespaces could not be made; empty when they were.
std::string gNoNamespaces;

// The tmpfs of enterNamespaces is mounted here, and setGrabber writes below the same folder, so
// the two have to agree.
const char Classes[] = "/sys/class";

// Returns the reason of the first step that failed, or an empty string once the three calls have
// succeeded. errno is read right after the failing call, before anything can overwrite it. main
// keeps the result in gNoNamespaces, which decides what is skipped.
std::string enterNamespaces()
{
    // unshare moves the calling thread to the new network namespace, and threads started
    // afterwards inherit it. A thread already running would stay in the machine's network. Without
    // the privilege for it the call fails.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    // Private first, so that nothing mounted below reaches the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    // sysfs does not let a process create folders, so a writable tmpfs covers it and setGrabber
    // can build its tree there. The mount is seen in this mount namespace alone, because of the
    // private remount above.
    if (::mount("tmpfs", Classes, "tmpfs", 0, "mode=0755") != 0)
        return std::string("tmpfs on /sys/class: ") + std::strerror(errno);
    return std::string();
}

// GTEST_SKIP returns from the function it stands in, so this belongs in a test body and before the
// first step that needs the namespaces; in a helper it would leave just the helper. The do/while
// makes the macro one statement.
#define REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                           \
        if (!gNoNamespaces.empty())                                                                \
            GTEST_SKIP() << "no private namespaces: " << gNoNamespaces;                            \
    } while (0)

// Replaces the whole merlin tree, so at most one grabber exists afterwards and an empty id leaves
// none. Call it only when gNoNamespaces is empty: without the tmpfs the removal would be aimed at
// the machine's own /sys.
void setGrabber(const QByteArray& id)
{
    // Removing first matters for the empty id, which would otherwise leave the previous grabber in
    // place.
    QDir("/sys/class/merlin").removeRecursively();
    if (!id.isEmpty())
        morscreentest::writeFile("/sys/class/merlin/kestrel0/id", id + "\n");
}

// Blocks until the command ends and gives its exit code, or a negative number when it could not
// start or crashed, so comparing with 0 covers these failures too. Arguments are cut at single
// blanks: none may contain one, and a double blank would pass an empty argument.
int ip(const QString& arguments) { return QProcess::execute(IP_COMMAND, arguments.split(' ')); }

// Blocks until the global thread pool has no work left. The answers of background queries show up
// in a later update(), so tests wait between two updates.
void waitForQueries() { QThreadPool::globalInstance()->waitForDone(); }

// The shared fixture: profiles, board, doubles, and the paths pointed at
// them before anything reads them.
struct Fixture {
    // The members exist before this body runs, so their paths can go into the environment. main
    // builds the fixture before RUN_ALL_TESTS, hence before a helper looks a path up.
    Fixture()
    {
        doubles.add("profiles");
        doubles.add("service_restart.sh");
        doubles.add("ksl_temp");
        doubles.add("rest_api");
        // rest_api gets no variable of its own below, so it is reached through PATH; the other
        // three doubles are also named by full path.
        doubles.putFirstOnPath();
        qputenv("MORSCREEN_PROFILES", QFile::encodeName(doubles.path("profiles")));
        qputenv("MORSCREEN_SERVICE_RESTART", QFile::encodeName(doubles.path("service_restart.sh")));
        qputenv("MORSCREEN_KSL_TEMP", QFile::encodeName(doubles.path("ksl_temp")));
        // Neither temperature file is created here. The temperature test depends on that, as its
        // first reading expects no sensor.
        qputenv("MORSCREEN_CPU_TEMP", QFile::encodeName(files.filePath("temp1_input")));
        qputenv("MORSCREEN_CPU_TEMP_HWMON",
                QFile::encodeName(files.filePath("hwmon1_temp1_input")));
        qputenv("MORSCREEN_UPTIME", QFile::encodeName(files.filePath("uptime")));
        // The two folders above the file do not exist yet, and ApplyProfileFile checks that
        // writing creates them.
        qputenv("MORSCREEN_APPLY_PROFILE",
                QFile::encodeName(files.filePath("tmp/morscreen/apply_profile")));
    }
    // Builds a path in the temporary folder and creates nothing, so it also serves for names that
    // must be missing.
    QString file(const QString& name) const { return files.filePath(name); }
    // Calls of one double since the last clear.
    Calls callsOf(const QString& name) const { return doubles.callsOf(name); }

    // Destroyed in reverse order when main returns: the temporary folder goes first, then the
    // doubles, then the tree.
    morscreentest::Tree tree;
    morscreentest::Doubles doubles;
    QTemporaryDir files;
};

// Points at the fixture on main's stack and does not own it. It is set before the tests run and
// stays valid until main returns.
Fixture* gFixture;

class SystemTest : public ::testing::Test {
protected:
    // Resets the doubles' call log, answers and behaviour, and nothing else. Configuration, board
    // values, files and environment variables carry over from one test to the next, so a test that
    // redirects a variable puts it back itself.
    void SetUp() override
    {
        fx().doubles.clearCalls();
        // A double added to the fixture needs its name here too, or its last answer would leak
        // into the following test.
        for (const char* name : {"profiles", "service_restart.sh", "ksl_temp", "rest_api"}) {
            fx().doubles.answer(name, "");
            fx().doubles.behave(name, "");
        }
    }
    static Fixture& fx() { return *gFixture; }
};

TEST_F(SystemTest, FormatDuration)
{
    // Hours are not folded into days: 360000 / 3600 = 100. For the last row 833333 * 3600 =
    // 2999998800, which leaves 1200 seconds, or 20:00. Negative durations show as zero.
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {-5, "00:00:00"},
        {1, "00:00:01"},
        {59, "00:00:59"},
        {3661, "01:01:01"},
        {360000, "100:00:00"},
        // Past the 32-bit range (a recording started before 2038 and
        // shown after it, or a clock far off): no wrap.
        {3000000000LL, "833333:20:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
    // The argument is a plain int here, where the table passes qint64.
    EXPECT_EQ(formatDuration(3661), "01:01:01");
}

TEST_F(SystemTest, ConfigurationReadersReloadFirst)
{
    // setConfig just writes the file, and no reload follows. The values below can be right only if
    // the readers reload the configuration themselves.
    fx().tree.setConfig(
        "::morscreen:PIN::0815\n::morscreen/state:SAVED_SCREEN::STATE_GRID\n"
        "::morscreen/state:SAVED_CHANNEL_ID::2\n::morscreen/state:AUDIO_VOLUME::0.5\n");
    EXPECT_EQ(readPin(), "0815");
    EXPECT_EQ(readSavedScreen(), "STATE_GRID");
    EXPECT_EQ(readSavedChannelId(), "2");
    EXPECT_FLOAT_EQ(readSavedVolume(), 0.5f);

    // -1 stands for no stored volume. Text that is not a number gives 0, the same as a stored "0",
    // so the two cannot be told apart by the caller.
    const struct {
        const char* stored;
        float volume;
    } volumes[] = {{"", -1.0f}, {"0.75", 0.75f}, {"abc", 0.0f}, {"0", 0.0f}};
    for (const auto& c : volumes) {
        fx().tree.setConfig(QByteArray("::morscreen/state:AUDIO_VOLUME::") + c.stored + "\n");
        EXPECT_FLOAT_EQ(readSavedVolume(), c.volume) << c.stored;
    }
    fx().tree.setConfig("");
    EXPECT_TRUE(readPin().isEmpty());
}

TEST_F(SystemTest, StorageStatus)
{
    auto& tree = fx().tree;
    tree.setBoard("storage/status", "ready\n");
    EXPECT_FALSE(isStorageReady()); // the comparison is exact
    tree.setBoard("storage/status", "ready");
    EXPECT_TRUE(isStorageReady());

    StorageStatus storage;
    // A real folder, so the sizes come from the file system below it. They differ between
    // machines, which is why the checks compare them with zero and with each other.
    tree.setBoard("storage/path", QFile::encodeName(fx().file(".")));
    tree.setBoard("storage/removable", "true");
    storage.update();
    EXPECT_TRUE(storage.valid);
    EXPECT_TRUE(storage.removable);
    EXPECT_EQ(storage.status, "ready");
    EXPECT_GT(storage.totalBytes, 0);
    EXPECT_EQ(storage.usedBytes, storage.totalBytes - storage.availableBytes);
    // Kept to compare with after the update that finds the storage not ready.
    const qint64 total = storage.totalBytes;

    // Not ready: the sizes keep their last values.
    tree.setBoard("storage/status", "busy");
    // "True" with a capital does not count as true. The flag turning false also shows that
    // removable and status are refreshed while the storage is busy, unlike the sizes.
    tree.setBoard("storage/removable", "True");
    storage.update();
    EXPECT_FALSE(storage.valid);
    EXPECT_FALSE(storage.removable);
    EXPECT_EQ(storage.status, "busy");
    EXPECT_EQ(storage.totalBytes, total);

    // A file system of no size is not valid storage.
    tree.setBoard("storage/status", "ready");
    // /proc reports zero blocks. The status is "ready" again, so the size alone makes the storage
    // invalid, and this time the total is overwritten with 0.
    tree.setBoard("storage/path", "/proc");
    storage.update();
    EXPECT_FALSE(storage.valid);
    EXPECT_EQ(storage.totalBytes, 0);

    // With both entries gone the status becomes empty instead of keeping "ready" from the update
    // before.
    tree.removeBoard("storage/path");
    tree.removeBoard("storage/status");
    storage.update();
    EXPECT_FALSE(storage.valid);
    EXPECT_TRUE(storage.status.isEmpty());
    EXPECT_FALSE(isStorageReady());
}

TEST_F(SystemTest, ProfileListsAndTheirCommandLines)
{
    auto& doubles = fx().doubles;
    // The blank line between the names must not turn into a profile with an empty name.
    doubles.answer("profiles", "Studio\n\nLecture hall\n");
    EXPECT_EQ(listProfiles(QString()), (QStringList{"Studio", "Lecture hall"}));
    EXPECT_EQ(listProfiles("net"), (QStringList{"Studio", "Lecture hall"}));
    // A null filter leaves out -f altogether, and both forms end with an empty argument. The
    // double records its own name as the first element of a call.
    EXPECT_EQ(fx().callsOf("profiles"),
              (Calls{{"profiles", "-q", "list", ""}, {"profiles", "-q", "list", "-f", "net", ""}}));

    doubles.clearCalls();
    // A description comes back as printed, with its line breaks, where the lists are split into
    // lines and lose their blank ones.
    doubles.answer("profiles", "first line\nsecond\n");
    EXPECT_EQ(profileDescription("Studio"), "first line\nsecond\n");
    EXPECT_TRUE(loadProfile("Studio"));
    EXPECT_EQ(
        fx().callsOf("profiles"),
        (Calls{{"profiles", "-q", "show-desc", "Studio"}, {"profiles", "-q", "load", "Studio"}}));

    // Failures of every kind: an exit code, a crash after printing, and
    // the program missing.
    doubles.answer("profiles", "Studio\n", 3);
    // The double still prints "Studio" here. The non-zero exit code makes the helpers drop that
    // output, so the list and the description are empty.
    EXPECT_FALSE(loadProfile("Studio"));
    EXPECT_TRUE(listProfiles(QString()).isEmpty());
    EXPECT_TRUE(profileDescription("Studio").isEmpty());
    doubles.answer("profiles", "Studio\n", 0);
    // $$ is the process id of the double's own shell, so the script kills itself. The exit code is
    // set back to 0 first, which leaves the crash as the sole reason to fail.
    doubles.behave("profiles", "kill -KILL $$\n");
    EXPECT_FALSE(loadProfile("Studio"));
    EXPECT_TRUE(listProfiles(QString()).isEmpty());
    doubles.behave("profiles", "");
    // Takes effect at once because the helpers look the variable up for each run of the program.
    qputenv("MORSCREEN_PROFILES", QFile::encodeName(fx().file("no-such-program")));
    EXPECT_FALSE(loadProfile("Studio"));
    EXPECT_TRUE(listProfiles(QString()).isEmpty());
    // SetUp does not restore the environment; without this line later tests would look for the
    // missing program.
    qputenv("MORSCREEN_PROFILES", QFile::encodeName(doubles.path("profiles")));
}

TEST_F(SystemTest, ProfileSectionsRebootAndNetworkPresets)
{
    auto& doubles = fx().doubles;
    // Without running the program.
    EXPECT_EQ(profileSections(defaultProfileName()), allProfileSections);
    EXPECT_TRUE(profileRequiresReboot("Default"));
    EXPECT_TRUE(fx().callsOf("profiles").isEmpty());
    EXPECT_EQ(allProfileSections.size(), 9);

    // "ALL" is expanded to the full list, while "all" is kept as a plain name. "network" alone
    // asks for a restart and "channels" with "sources" does not. An empty answer gives no sections
    // and no restart.
    const struct {
        const char* answer;
        QStringList sections;
        bool reboot;
    } cases[] = {
        {"ALL\n", allProfileSections, true},
        {"network\n", {"network"}, true},
        {"Network\n", {"Network"}, false}, // the restart check is case-sensitive
        {"channels\n\nsources\n", {"channels", "sources"}, false},
        {"all\nsystem\n", {"all", "system"}, true},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        doubles.answer("profiles", c.answer);
        EXPECT_EQ(profileSections("P"), c.sections) << c.answer;
        EXPECT_EQ(profileRequiresReboot("P"), c.reboot) << c.answer;
    }
    // Both helpers ran the program for each row, so the log is long; its first entry is enough to
    // check the command line.
    EXPECT_EQ(fx().callsOf("profiles").first(),
              (QStringList{"profiles", "-q", "show-sections", "P"}));

    doubles.answer("profiles", "");
    // $1 is -q, so $2 is the command and $3 the profile. The plain answer was emptied before,
    // which leaves the script's output as the whole answer.
    doubles.behave("profiles",
                   "case \"$2\" in\n"
                   "list) printf 'A\\nB\\nC\\nD\\nE\\n' ;;\n"
                   "show-sections) case \"$3\" in\n"
                   "  A) echo network ;; B) printf 'network\\nsystem\\n' ;;\n"
                   "  C) echo NETWORK ;; D) echo all ;; E) exit 1 ;;\n"
                   "  esac ;;\n"
                   "esac\n");
    // A preset counts when network is its single section, compared without regard to case: A and C
    // pass. B has a second section, D says "all", and E fails with exit code 1. The restart check
    // above does distinguish case.
    EXPECT_EQ(listNetworkPresets(), (QStringList{"A", "C"}));
}

TEST_F(SystemTest, ApplyProfileFile)
{
    const QString path = fx().file("tmp/morscreen/apply_profile");
    // Makes sure that the first write has to create the folders.
    ASSERT_FALSE(QFileInfo::exists(fx().file("tmp/morscreen")));
    EXPECT_TRUE(writeApplyProfile("Lecture hall"));
    EXPECT_EQ(morscreentest::readFile(path), "Lecture hall");
    // A shorter name after a longer one shows that the file is replaced whole, with nothing left
    // of "Lecture hall", and that no newline is added.
    EXPECT_TRUE(writeApplyProfile("B"));
    EXPECT_EQ(morscreentest::readFile(path), "B");

    // A link planted for the file or for its folder is not followed.
    const QString target = fx().file("target");
    morscreentest::writeFile(target, "untouched");
    // The name has to be free, since QFile::link does not replace an existing file.
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(target, path));
    EXPECT_FALSE(writeApplyProfile("C"));
    EXPECT_EQ(morscreentest::readFile(target), "untouched");

    QDir(fx().file("tmp/morscreen")).removeRecursively();
    // The link leads to a real, writable folder, so a write that followed it would succeed and
    // leave a file there for the check below to find.
    QDir().mkpath(fx().file("elsewhere"));
    ASSERT_TRUE(QFile::link(fx().file("elsewhere"), fx().file("tmp/morscreen")));
    EXPECT_FALSE(writeApplyProfile("D"));
    EXPECT_FALSE(QFileInfo::exists(fx().file("elsewhere/apply_profile")));
    QFile::remove(fx().file("tmp/morscreen"));
}

TEST_F(SystemTest, RestartNetworkServiceLogsTheExitCode)
{
    // Debug lasts for both calls and is set back to Info before the last check, as the level is
    // shared by the whole process.
    logger::setLevel(logger::Debug);
    fx().doubles.answer("service_restart.sh", "", 4);
    // A capture collects stderr until GetCapturedStderr ends it. Captures cannot be nested, so the
    // second run starts its own.
    testing::internal::CaptureStderr();
    restartNetworkService("eth0");
    std::string log = testing::internal::GetCapturedStderr();
    // The script is given the service path, built from the interface name: "eth0" becomes
    // "/service/eth0".
    EXPECT_EQ(fx().callsOf("service_restart.sh"), (Calls{{"service_restart.sh", "/service/eth0"}}));
    EXPECT_NE(log.find("Interface name\t: 'eth0'"), std::string::npos) << log;
    EXPECT_NE(log.find("Params\t\t\t: '/service/eth0'"), std::string::npos) << log;
    EXPECT_NE(log.find("Error code    \t: 4"), std::string::npos) << log;

    // A script that cannot be started is logged as -1, which differs from the exit code 4 the
    // script itself gave above.
    qputenv("MORSCREEN_SERVICE_RESTART", QFile::encodeName(fx().file("no-such-script")));
    testing::internal::CaptureStderr();
    restartNetworkService("eth0");
    log = testing::internal::GetCapturedStderr();
    qputenv("MORSCREEN_SERVICE_RESTART",
            QFile::encodeName(fx().doubles.path("service_restart.sh")));
    logger::setLevel(logger::Info);
    EXPECT_NE(log.find("Error code    \t: -1"), std::string::npos) << log;
}

// The sensor path is kept once found, so this runs as one sequence and
// before anything else reads the temperature.
TEST_F(SystemTest, CpuTemperatureFromTheFirstSensorFileFound)
{
    const QString first = fx().file("temp1_input");
    const QString second = fx().file("hwmon1_temp1_input");
    // -273.15, absolute zero in Celsius, marks a reading that is not available. A real 0 degrees
    // therefore stays distinct, as the "0" row below shows.
    EXPECT_EQ(readCpuTemperature(), -273.15); // neither exists yet
    // The files hold thousandths of a degree: 45500 / 1000 = 45.5.
    morscreentest::writeFile(second, "45500\n");
    EXPECT_EQ(readCpuTemperature(), 45.5);
    morscreentest::writeFile(first, "30000\n");
    EXPECT_EQ(readCpuTemperature(), 45.5); // the found one is kept

    // Content that is not a whole number gives no reading, so "45.5" is refused while "-2000"
    // becomes -2.0. A missing final newline does no harm.
    const struct {
        const char* content;
        double degrees;
    } cases[] = {{"", -273.15},       {"  \n", -273.15}, {"abc\n", -273.15},
                 {"45.5\n", -273.15}, {"-2000", -2.0},   {"0\n", 0.0}};
    for (const auto& c : cases) {
        morscreentest::writeFile(second, c.content);
        EXPECT_EQ(readCpuTemperature(), c.degrees) << c.content;
    }
    // The first file still holds 30000, yet the reading is lost: the kept path is not exchanged
    // for another when its file disappears.
    QFile::remove(second);
    EXPECT_EQ(readCpuTemperature(), -273.15);
    // Left for SystemLoad, which expects 41.0 from this file. The two tests therefore depend on
    // running in the order they are written.
    morscreentest::writeFile(second, "41000");
}

// Two updates with the background query answered in between: the second
// shows what the first asked for.
void updateAndAnswer(SystemLoadInfo& load)
{
    load.update();
    waitForQueries();
    load.update();
    // Lets work started by the second update finish before the caller changes the double's answer.
    waitForQueries();
}

TEST_F(SystemTest, SystemLoad)
{
    auto& tree = fx().tree;
    tree.setBoard("system/cpu_usage", "12.5");
    tree.setBoard("system/cpu_highload", "true");
    morscreentest::writeFile(fx().file("uptime"), "12345.67 54321.00\n");
    SystemLoadInfo load;
    const QDateTime before = QDateTime::currentDateTime();
    load.update();
    EXPECT_DOUBLE_EQ(load.cpuUsage, 12.5);
    EXPECT_TRUE(load.cpuHighLoad);
    // Read from the file the temperature test left behind: 41000 / 1000.
    EXPECT_EQ(load.cpuTemperature, 41.0);
    // The fraction is cut off, not rounded: 12345.67 gives 12345.
    EXPECT_EQ(load.uptime, 12345);
    EXPECT_GE(load.updated, before);

    // With two lines the later one wins, so 99.9 gives 99. An empty file, an infinite value and a
    // negative one give 0.
    const struct {
        const char* content;
        qint64 uptime;
    } uptimes[] = {{"1.5 x\n99.9 y\n", 99}, {"", 0}, {"inf 1\n", 0}, {"-5 1\n", 0}};
    for (const auto& c : uptimes) {
        morscreentest::writeFile(fx().file("uptime"), c.content);
        load.update();
        EXPECT_EQ(load.uptime, c.uptime) << c.content;
    }
    QFile::remove(fx().file("uptime"));
    // Matched exactly: "TRUE" is not "true". The usage whose entry is removed falls back to 0 and
    // does not stay at 12.5.
    tree.setBoard("system/cpu_highload", "TRUE");
    tree.removeBoard("system/cpu_usage");
    load.update();
    EXPECT_EQ(load.uptime, 0);
    EXPECT_FALSE(load.cpuHighLoad);
    EXPECT_EQ(load.cpuUsage, 0.0);

    if (!gNoNamespaces.empty()) {
        // No frame grabber: ksl_temp is never asked.
        updateAndAnswer(load);
        EXPECT_EQ(load.grabberTemperature, -273.15);
        EXPECT_TRUE(fx().callsOf("ksl_temp").isEmpty());
        // The rest needs the private tree, since setGrabber must not run without it.
        return;
    }
    // The grabber named at the first update (main set it up) is kept.
    setGrabber("ABC123.2");
    auto& doubles = fx().doubles;
    const struct {
        const char* output;
        const char* behaviour;
        // The temperature is taken from the first line, so an empty first line hides the 48 behind
        // it. A crash voids a printed value, but an exit code of 1 does not, unlike with the
        // profile program.
        double degrees;
    } readings[] = {
        {"52.0\n", "", 52.0},
        {"", "", -273.15},
        {"\n48\n", "", -273.15},
        {"warm\n", "", -273.15},
        {"60\n", "kill -KILL $$\n", -273.15}, // printed, then crashed
        {"33.5\n", "exit 1\n", 33.5}, // the exit code is not looked at
    };
    for (const auto& r : readings) {
        doubles.answer("ksl_temp", r.output);
        doubles.behave("ksl_temp", r.behaviour);
        updateAndAnswer(load);
        EXPECT_EQ(load.grabberTemperature, r.degrees) << r.output << r.behaviour;
    }
    EXPECT_EQ(fx().callsOf("ksl_temp").first(),
              (QStringList{"ksl_temp", "-c", "-s", "HRR123456.1"}));
}


// /proc files report size 0 and still hold their line. The test's own
// thread name, set to an uptime line, is read through /proc.
TEST_F(SystemTest, UptimeFromAFileOfSizeZero)
{
    // Linux limits a thread name to 16 bytes with the closing zero. "4242.9 17" takes ten of them
    // and fits.
    char name[16] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
    const char* const path = "/proc/thread-self/comm";
    // Checks the premise: were the size not 0, the test would prove nothing about such files.
    ASSERT_EQ(QFileInfo(QString::fromLatin1(path)).size(), 0);
    ASSERT_EQ(::prctl(PR_SET_NAME, "4242.9 17"), 0);
    // thread-self is whichever thread opens the file, so the renamed thread has to be the one that
    // reads it in update().
    qputenv("MORSCREEN_UPTIME", path);
    SystemLoadInfo load;
    load.update();
    ::prctl(PR_SET_NAME, name);
    qputenv("MORSCREEN_UPTIME", QFile::encodeName(fx().file("uptime")));
    EXPECT_EQ(load.uptime, 4242);
}

TEST_F(SystemTest, GrabberNameAndVersions)
{
    REQUIRE_NAMESPACES();
    auto& tree = fx().tree;
    tree.setBoard("sn", "SN-4711");
    tree.setBoard("version", "3.2.1");
    // The name keeps ".1" for the first id but loses ".2" for the second, while the version drops
    // the suffix in both. An id without a dot passes unchanged, and no grabber gives empty texts.
    const struct {
        const char* id;
        const char* name;
        const char* version;
    } cases[] = {
        {"HRR123456.1", "HRR123456.1", "HRR123456"},
        {"ABC123.2", "ABC123", "ABC123"},
        {"XYZ", "XYZ", "XYZ"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        setGrabber(c.id);
        EXPECT_EQ(grabberName(), c.name) << c.id;
        // Made anew for each row, so a value left from the row before cannot satisfy the checks.
        VersionInfo versions;
        EXPECT_TRUE(versions.update());
        EXPECT_EQ(versions.grabber, c.version) << c.id;
        EXPECT_EQ(versions.serialNumber, "SN-4711");
        EXPECT_EQ(versions.firmwareVersion, "3.2.1");
    }
    tree.removeBoard("sn");
    VersionInfo versions;
    versions.update();
    EXPECT_TRUE(versions.serialNumber.isEmpty());
}

// Polls up to 200 times with 10 ms between, about two seconds, because the kernel reports the link
// as running some time after it is set up. False means the time ran out.
bool running(const char* name)
{
    for (int i = 0; i < 200; ++i) {
        if (QNetworkInterface::interfaceFromName(name).flags() & QNetworkInterface::IsRunning)
            return true;
        QThread::msleep(10);
    }
    return false;
}

TEST_F(SystemTest, NetworkInfoOfEth0)
{
    REQUIRE_NAMESPACES();
    auto& tree = fx().tree;
    auto& doubles = fx().doubles;
    NetworkInfo info;
    // A marker value: the failed update has to leave it alone, though it does fill in the
    // interface name.
    info.macAddress = "kept";
    EXPECT_FALSE(info.update()); // no eth0 in the namespace yet
    EXPECT_EQ(info.interfaceName, "eth0");
    EXPECT_EQ(info.macAddress, "kept");

    // A veth is a pair joined like a cable. eth0 has a carrier only while its peer is up as well,
    // so both ends are set up before waiting for it.
    ASSERT_EQ(ip("link add eth0 address 02:00:00:00:00:01 type veth peer name peer0"), 0);
    ASSERT_EQ(ip("link set peer0 up"), 0);
    ASSERT_EQ(ip("link set eth0 up"), 0);
    ASSERT_TRUE(running("eth0"));
    // The DNS entry is no address on purpose and must come out null, without spoiling the valid
    // values beside it. The "lots" of the tx counter below does the same for numbers and gives 0.
    tree.setConfig(
        "::eth0:BOOTPROTO::none\n::eth0:IPADDR::192.0.2.10\n::eth0:NETMASK::255.255.255.0\n"
        "::eth0:GATEWAY::192.0.2.1\n::eth0:DNS::not-an-address\n");
    tree.setBoard("network/interfaces/eth0/state", "up");
    tree.setBoard("network/interfaces/eth0/speed", "1000");
    tree.setBoard("network/interfaces/eth0/rx", "12345");
    tree.setBoard("network/interfaces/eth0/tx", "lots");
    doubles.answer("rest_api", "{\"result\":\"authenticating\"}");

    // Without an address the 802.1x status is asked at every update.
    EXPECT_TRUE(info.update());
    waitForQueries();
    EXPECT_TRUE(info.update());
    waitForQueries();
    EXPECT_EQ(info.macAddress, "02:00:00:00:00:01");
    // address is what the interface really has, none so far; ipAddress is what the configuration
    // says.
    EXPECT_TRUE(info.address.isNull());
    EXPECT_TRUE(info.staticIp);
    EXPECT_EQ(info.ipAddress, QHostAddress("192.0.2.10"));
    EXPECT_EQ(info.netmask, QHostAddress("255.255.255.0"));
    EXPECT_EQ(info.gateway, QHostAddress("192.0.2.1"));
    EXPECT_TRUE(info.dns.isNull());
    EXPECT_EQ(info.state, "up");
    EXPECT_EQ(info.speed, 1000);
    EXPECT_EQ(info.rx, 12345);
    EXPECT_EQ(info.tx, 0);
    EXPECT_EQ(info.dot1xStatus, "authenticating");
    const QStringList query{"rest_api", "GET", "/system/network/eth0/802.1x/status"};
    // One query for each of the two updates. The status read above is the answer to the first.
    EXPECT_EQ(fx().callsOf("rest_api"), (Calls{query, query}));

    // With an address: not asked, the last answer stays.
    ASSERT_EQ(ip("addr add 192.0.2.20/24 dev eth0"), 0);
    doubles.clearCalls();
    // Would show up as "other" if the status were still asked.
    doubles.answer("rest_api", "{\"result\":\"other\"}");
    EXPECT_TRUE(info.update());
    waitForQueries();
    EXPECT_EQ(info.address, QHostAddress("192.0.2.20"));
    EXPECT_EQ(info.dot1xStatus, "authenticating");
    EXPECT_TRUE(fx().callsOf("rest_api").isEmpty());

    // An interface that is down has no working address.
    ASSERT_EQ(ip("link set eth0 down"), 0);
    // An answer that cannot be parsed empties the status; it does not leave "authenticating"
    // standing. Two updates are needed again to see it.
    doubles.answer("rest_api", "not json", 0);
    info.update();
    waitForQueries();
    info.update();
    waitForQueries();
    EXPECT_TRUE(info.address.isNull());
    EXPECT_TRUE(info.dot1xStatus.isEmpty());

    // Lower-case "dhcp" alone means a dynamic address; other values, even "DHCP" or none, count as
    // static. Each setConfig replaces the earlier addresses, so ipAddress is null.
    const struct {
        const char* bootproto;
        bool isStatic;
    } modes[] = {{"dhcp", false}, {"", true}, {"DHCP", true}, {"none", true}};
    for (const auto& m : modes) {
        tree.setConfig(QByteArray("::eth0:BOOTPROTO::") + m.bootproto + "\n");
        info.update();
        EXPECT_EQ(info.staticIp, m.isStatic) << m.bootproto;
        EXPECT_TRUE(info.ipAddress.isNull());
    }
    // eth0 has no address, so the updates in the loop have started queries; they end before the
    // interface goes.
    waitForQueries();
    // Deleting one end of a veth removes its peer too.
    ASSERT_EQ(ip("link del eth0"), 0);
}

} // namespace

int main(int argc, char** argv)
{
    // While the process has a single thread: namespaces of its own for the
    // network helpers and the sysfs grabber classes.
    gNoNamespaces = enterNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    // Made after the application object and before the tests, and destroyed in the opposite order.
    Fixture fixture;
    gFixture = &fixture;
    // Has to be in place before the first SystemLoadInfo update, which takes the grabber's name
    // from it.
    if (gNoNamespaces.empty())
        setGrabber("HRR123456.1");
    const int status = RUN_ALL_TESTS();
    // Queries still running use the doubles, whose folder goes away with the fixture on return.
    waitForQueries();
    return status;
}
