// The whole inventory: real profile files through the configuration
// singleton, status-board keys, frame grabbers in a sysfs tree of a private
// mount namespace, and ALSA cards played by the snd_* functions below.
#include <cfg/configdb.h>
#include <sysinfo/avledger.h>
#include <sysinfo.h>

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "inventory_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace fs = std::filesystem;

// ---- ALSA cards, as the control interface shows them ----

namespace {

// One PCM device as snd_ctl_pcm_info reports it. capture false makes a capture query fail with
// -ENOENT, and subdevices is the count handed back to the caller.
struct FakePcm {
    int device;
    bool capture;
    unsigned subdevices;
    std::string id, name;
};

// A card with openFails set still appears in snd_card_next; it fails later, in snd_ctl_open, with
// -ENODEV.
struct FakeCard {
    int number;
    bool openFails;
    std::vector<FakePcm> pcms;
};

// Open handles point straight into this vector, so it must not be replaced while a handle is open.
std::vector<FakeCard> gCards;
// Names passed to snd_ctl_open, in call order and including the opens that failed.
std::vector<std::string> gOpened;
// Successful opens and closes. Equal counts mean that no handle leaked.
int gOpen, gClosed;

// Installs a new set of cards and resets the records, so later checks on gOpened and the counters
// cover just the calls made after this one.
void useCards(std::vector<FakeCard> cards)
{
    gCards = std::move(cards);
    gOpened.clear();
    gOpen = gClosed = 0;
}

// Returns null for an unknown number. The pointer stays valid until the next useCards.
const FakeCard* cardOf(int number)
{
    for (const auto& c : gCards) {
        if (c.number == number)
            return &c;
    }
    return nullptr;
}

} // namespace

// ALSA's header only declares this type, so the layout is free to choose here; callers hold it as
// an opaque snd_ctl_t.
struct _snd_ctl {
    const FakeCard* card;
};

// The setters fill device, subdevice and stream as the question; snd_ctl_pcm_info then writes
// subdevices, id and name into the same object as the answer.
struct _snd_pcm_info {
    unsigned device, subdevice, subdevices;
    int stream;
    char id[64], name[80];
};

extern "C" {

// Steps to the lowest number above *card, so the order in gCards does not matter. Callers start at
// -1: with cards 0, 1 and 3 the walk gives 0, 1, 3 and then -1, which marks the end while the
// return value stays 0.
int snd_card_next(int* card)
{
    if (!card)
        return -EINVAL;
    int next = -1;
    for (const auto& c : gCards) {
        if (c.number > *card && (next < 0 || c.number < next))
            next = c.number;
    }
    *card = next;
    return 0;
}

int snd_ctl_open(snd_ctl_t** ctl, const char* name, int mode)
{
    // Recorded before any check, so that a card which cannot be opened still shows up as tried.
    gOpened.push_back(name);
    int number = -1;
    char tail;
    // The extra %c catches trailing text: "hw:0" converts one item and is accepted, while "hw:0,7"
    // converts two and is refused, because a control name carries no device number.
    if (mode != 0 || std::sscanf(name, "hw:%d%c", &number, &tail) != 1)
        return -EINVAL;
    const FakeCard* card = cardOf(number);
    if (!card || card->openFails)
        return -ENODEV;
    *ctl = new _snd_ctl{card};
    // Counted after the failure returns, so a failed open needs no matching close.
    ++gOpen;
    return 0;
}

int snd_ctl_close(snd_ctl_t* ctl)
{
    delete ctl;
    ++gClosed;
    return 0;
}

// The same walk as snd_card_next, over the devices of one card. Gaps are skipped: applianceCards'
// card 0 gives 0, 1, 2, 3, 7 and then -1.
int snd_ctl_pcm_next_device(snd_ctl_t* ctl, int* device)
{
    int next = -1;
    for (const auto& p : ctl->card->pcms) {
        if (p.device > *device && (next < 0 || p.device < next))
            next = p.device;
    }
    *device = next;
    return 0;
}

// ALSA's snd_pcm_info_alloca macro sizes its buffer with this call, so it has to match the struct
// defined above.
size_t snd_pcm_info_sizeof(void) { return sizeof(_snd_pcm_info); }

void snd_pcm_info_set_device(snd_pcm_info_t* info, unsigned int val) { info->device = val; }

void snd_pcm_info_set_subdevice(snd_pcm_info_t* info, unsigned int val) { info->subdevice = val; }

void snd_pcm_info_set_stream(snd_pcm_info_t* info, snd_pcm_stream_t val) { info->stream = val; }

int snd_ctl_pcm_info(snd_ctl_t* ctl, snd_pcm_info_t* info)
{
    for (const auto& p : ctl->card->pcms) {
        if (unsigned(p.device) != info->device)
            continue;
        // A device that exists still answers -ENOENT for a playback query, for a playback-only PCM
        // and for a subdevice other than 0.
        if (!p.capture || info->stream != SND_PCM_STREAM_CAPTURE || info->subdevice != 0)
            return -ENOENT;
        info->subdevices = p.subdevices;
        // snprintf cuts long text to the buffer and ends it with a zero: at most 63 characters of
        // id and 79 of name survive.
        std::snprintf(info->id, sizeof info->id, "%s", p.id.c_str());
        std::snprintf(info->name, sizeof info->name, "%s", p.name.c_str());
        return 0;
    }
    return -ENOENT;
}

unsigned int snd_pcm_info_get_subdevices_count(const snd_pcm_info_t* info)
{
    return info->subdevices;
}

const char* snd_pcm_info_get_id(const snd_pcm_info_t* info) { return info->id; }

const char* snd_pcm_info_get_name(const snd_pcm_info_t* info) { return info->name; }

} // extern "C"

namespace {

// A capture card with every kind of PCM, a card that cannot be opened and a
// USB sound device.
std::vector<FakeCard> applianceCards()
{
    // The listing test expects just devices 0 and 7 of card 0. Device 2 has two subdevices and
    // device 3 refuses capture; device 1 has a single capture subdevice and must be left out all
    // the same.
    return {
        {0,
         false,
         {
             {0, true, 1, "HRR0 Analog", "Analog 0"},
             {1, true, 1, "HRR0 Alt Analog", "Alternative"},
             {2, true, 2, "HRR0 HDMI", "HDMI 0"},
             {3, false, 1, "HRR0 Out", "Playback"},
             {7, true, 1, "HRR0 SDI", "SDI 0"},
         }},
        {1, true, {{0, true, 1, "HRR1 Analog", "Analog 1"}}},
        {3, false, {{0, true, 1, "USB Audio", "USB Audio #1"}}},
    };
}

// ---- fixed paths: the grabber classes in a private mount namespace ----

const fs::path kClasses = "/sys/class";
// Holds the folders that the class links point to. It lies inside the class tree, so clearClasses
// removes it together with the links.
const fs::path kObjects = "/sys/class/.objects";

// Runs once before the first test. A failed unshare or tmpfs mount leaves ready false with the
// cause in why, and the tests that need the tree skip themselves. There is no teardown, since the
// namespace ends with the process.
struct SysfsNamespace : testing::Environment {
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // Private first, so nothing mounted below reaches the machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("making mounts private");
            // This failure must not become a skip: with mounts still shared, the tmpfs below could
            // appear over the machine's real /sys/class.
            std::abort();
        }
        // Covers the real class tree with an empty writable one, since folders cannot be created
        // freely in sysfs.
        if (mount("tmpfs", kClasses.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            why = std::string("tmpfs on /sys/class: ") + std::strerror(errno);
            return;
        }
        ready = true;
    }
    static bool ready;
    static std::string why;
};
bool SysfsNamespace::ready = false;
std::string SysfsNamespace::why;
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it, and the variable exists just to make the call
// happen.
auto* const gNamespace = testing::AddGlobalTestEnvironment(new SysfsNamespace);

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body;
// inside a helper it would leave only the helper.
#define NEED_SYSFS()                                                                               \
    do {                                                                                           \
        if (!SysfsNamespace::ready)                                                                \
            GTEST_SKIP() << "no private mount namespace: " << SysfsNamespace::why;                 \
    } while (0)

void clearClasses()
{
    // The iterator also yields dot names, so .objects goes too and no device folder survives from
    // an earlier test. remove_all deletes a link itself, not its target.
    for (const auto& e : fs::directory_iterator(kClasses))
        fs::remove_all(e.path());
}

// A class entry as the kernel makes it: a link to the device's folder.
void grabber(const std::string& cls, const std::string& entry, std::optional<std::string> id)
{
    fs::path object = kObjects / cls / entry;
    fs::create_directories(object);
    // No value means no id file at all, whereas an empty string creates an empty file. The scan
    // has to cope with both.
    if (id)
        std::ofstream(object / "id") << *id;
    fs::create_directories(kClasses / cls);
    // The relative target is resolved from the class folder, so "../.objects/merlin/kestrel0"
    // leads to /sys/class/.objects/merlin/kestrel0. The call throws if the entry exists, so a name
    // can be added once per class between clean-ups.
    fs::create_directory_symlink(fs::path("../.objects") / cls / entry, kClasses / cls / entry);
}

// Entry names of a class folder in listing order.
Ids listing(const std::string& cls)
{
    // readdir promises no sorted order, so expected lists are built from the real listing instead
    // of being written out.
    Ids names;
    DIR* d = opendir((kClasses / cls).c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// Grabbers of both classes and the entries that must be passed over.
std::map<std::string, std::string> applianceGrabbers()
{
    clearClasses();
    grabber("kestrel", "kestrel0", "S2.A\n");
    grabber("merlin", "kestrel0", "S1.A\n");
    // Just the first line counts as the id, giving S1.B. The next entry shows that the closing
    // newline is optional.
    grabber("merlin", "kestrel1", "S1.B\nsecond line\n");
    grabber("merlin", "kestrel9", "S1.D");
    grabber("merlin", "kestrel2", "");
    grabber("merlin", "kestrel3", std::nullopt);
    // This entry and the next have valid ids and are still passed over, so it is their entry names
    // that rule them out.
    grabber("merlin", "morvaneboard0", "S1.BOARD\n");
    grabber("merlin", "morvaneaudio8", "S1.C\n");
    std::ofstream(kClasses / "merlin" / "kestrel4") << "S1.E\n"; // a file, not a folder
    fs::create_directory_symlink("../.objects/gone", kClasses / "merlin" / "kestrel6"); // dangling
    fs::create_directories(kObjects / "merlin" / "kestrel7" / "id"); // "id" is a folder
    fs::create_directory_symlink("../.objects/merlin/kestrel7", kClasses / "merlin" / "kestrel7");
    // Keyed by entry name for the merlin class. S2.A is left out because its entry, kestrel0, has
    // the same name as a merlin one; callers add it themselves.
    return {{"kestrel0", "S1.A"}, {"kestrel1", "S1.B"}, {"kestrel9", "S1.D"}};
}

// The merlin grabbers in listing order, then those of the kestrel class.
Ids merlinIds(const std::map<std::string, std::string>& good)
{
    Ids ids;
    for (const auto& name : listing("merlin")) {
        // The lookup both filters and translates: entries without an expected id drop out, the
        // others become their ids in folder order.
        auto it = good.find(name);
        if (it != good.end())
            ids.push_back(it->second);
    }
    return ids;
}

// Used mostly to put S2.A in front of the merlin ids, as the scan reports the kestrel class first.
Ids concat(Ids a, const Ids& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- profiles and the status board, fixed before the first call ----

const char kHeader[] = "##config file, version 1\n"
                       "## Format: reserved:reserved:key:value name:reserved:value data\n";

// A namespace-scope object, so the three environment variables are set before main and thus before
// a test can create the configuration singleton.
struct Files {
    Files()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/avledger-inventory-test-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        setenv("FACTORY_PROFILE", (dir + "/factory.cf").c_str(), 1);
        setenv("CONFIG_PROFILE", (dir + "/default.cf").c_str(), 1);
        setenv("SYSINFO_PROFILE", (dir + "/board").c_str(), 1);
    }
    ~Files()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    // Writes both profiles and returns the reloaded configuration root.
    const cfg::Node& profiles(const std::string& factory, const std::string& user) const
    {
        // The temporary streams close at the end of each statement, so both files are complete on
        // disk before reload reads them.
        std::ofstream(dir + "/factory.cf") << kHeader << factory;
        std::ofstream(dir + "/default.cf") << kHeader << user;
        cfg::Configdb::config().reload();
        // This is the singleton's own root, not a snapshot: the next call to profiles reloads the
        // same configuration.
        return cfg::Configdb::config().root;
    }
    std::string dir;
} files;

// ---- ALSA listing ----

TEST(AlsaDevices, CapturePcmsWithOneSubdevice)
{
    useCards(applianceCards());
    const auto& list = sysinfo::alsa::getCaptureDevices();
    auto before = list.size();
    auto devices = sysinfo::alsa::loadCaptureDevices();
    EXPECT_EQ(list.size(), before) << "load must not touch the process-wide list";

    struct Expect {
        int card, device;
        const char *id, *name;
    } expected[] = {
        {0, 0, "HRR0 Analog", "Analog 0"},
        {0, 7, "HRR0 SDI", "SDI 0"},
        {3, 0, "USB Audio", "USB Audio #1"},
    };
    ASSERT_EQ(devices.size(), std::size(expected));
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].card, expected[i].card);
        EXPECT_EQ(devices[i].device, expected[i].device);
        EXPECT_EQ(devices[i].id, expected[i].id);
        EXPECT_EQ(devices[i].name, expected[i].name);
    }
    // Each card appears once although two functions have run, so getCaptureDevices itself opened
    // nothing. Card 1 is listed because its open was tried.
    EXPECT_EQ(gOpened, (Ids{"hw:0", "hw:1", "hw:3"}));
    EXPECT_EQ(gOpen, gClosed);

    // Only capture-card PCMs become sources; the list keeps the USB one.
    EXPECT_EQ(sysinfo::ALSASource::getAllSources(), (Ids{"HRR0 Analog", "HRR0 SDI"}));
    // The same reference now shows three devices, so getAllSources refreshed the process-wide
    // list, and it did so with the USB device that it leaves out of its own result.
    EXPECT_EQ(list.size(), 3u);
    sysinfo::ALSASource sdi("HRR0 SDI");
    // With no configuration, name falls back to the id, while deviceName keeps the name ALSA gave.
    // hwId joins card 0 and device 7.
    sdi.init(cfg::Node::nullNode);
    EXPECT_EQ(sdi.hwId(), "hw:0,7");
    EXPECT_EQ(sdi.deviceName, "SDI 0");
    EXPECT_EQ(sdi.name, "HRR0 SDI");

    useCards({});
    EXPECT_TRUE(sysinfo::ALSASource::getAllSources().empty());
    // Refreshing with no cards must empty the list, not keep the earlier devices.
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(gOpened.empty());
}

// ---- grabber scan ----

TEST(GrabberScan, ClassesEntriesAndFilters)
{
    NEED_SYSFS();
    auto good = applianceGrabbers();
    grabber("merlin", "kestrel5", std::string(40, 'x') + "\n");
    good["kestrel5"] = std::string(40, 'x');
    Ids merlin = merlinIds(good);
    Ids all = concat({"S2.A"}, merlin);
    Ids s1 = merlin;
    s1.erase(std::remove(s1.begin(), s1.end(), std::string(40, 'x')), s1.end());

    // A filter has to match the whole id: "S1" finds nothing, though several ids begin with it. A
    // malformed pattern such as "(" filters nothing out.
    struct {
        std::string filter;
        Ids expected;
    } cases[] = {
        {"", all},
        {"S1\\..*", s1},
        {"S1", {}},
        {"S1.A", {"S1.A"}},
        {"(", all},
        // Too complex for the 40-character id: it passes, the rest do not match.
        {"(x+x+)+y", {std::string(40, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(sysinfo::CapkitVideoSource::getAllSources(c.filter), c.expected);
    }
}

TEST(GrabberScan, MissingAndBrokenClasses)
{
    NEED_SYSFS();
    Ids merlin = merlinIds(applianceGrabbers());
    // First case: the class folder does not exist, and the other class is still listed.
    fs::remove_all(kClasses / "kestrel");
    EXPECT_EQ(sysinfo::CapkitVideoSource::getAllSources(""), merlin);

    // A link loop makes the status query fail: that class is left out.
    fs::create_directories(kClasses / "kestrel");
    grabber("kestrel", "kestrel0", "S2.A\n");
    fs::create_directory_symlink("kestrel8", kClasses / "kestrel" / "kestrel8");
    testing::internal::CaptureStderr();
    Ids got = sysinfo::CapkitVideoSource::getAllSources("");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, merlin);
    EXPECT_NE(log.find("skipping /sys/class/kestrel"), std::string::npos) << log;

    clearClasses();
    EXPECT_TRUE(sysinfo::CapkitVideoSource::getAllSources("").empty());
}

// ---- the whole inventory ----

const char kFactory[] = R"(::sources:KSL_INPUTS::S1\..*
::sourceS1.A:DISPLAYNAME::Front camera
::sourceHRR0 Analog:DEFAULTNAME::Lectern mic
::sourceNDI1:DEFAULTNAME::Studio
::sourceNDI1x:DEFAULTNAME::not a source
::sourceNDI:DEFAULTNAME::not a source
::sourceRTSP2:DISPLAYNAME::
::sourceUSBCAM2:DISPLAYNAME::Desk cam
::sourceUSBa:DISPLAYNAME::not a source
::sourceGa:DISPLAYNAME::not a group
::sourceG1:DISPLAYNAME::not a group
::sourceGA:DISPLAYNAME::Stage
::sourceGA/1:AUDIOSOURCE::NDI[0-9]+
::sourceGA/1:VIDEOSOURCE::S1\.A
::sourceGA/2:VIDEOSOURCE::RTSP2
::sourceGA/4:VIDEOSOURCE::USBCAM2
::sourceGB/1:AUDIOSOURCE::CHANNEL1
::grid1:CHANNELNAME::Lecture
::feednode1:CODEC::h264
::feednode1:VBITRATE::2000
::feednode1:FPSLIMIT::29.97
::feednode1:FRAMESIZE::1920x1080
::feednode1:AUDIO::on
::feednode1:AUDIOPRESET::libfaac;48000
::feednode1:AUDIOCHANNELS::2
::feednode1:AUDIOBITRATE::128
::feednode1:LAYOUT_ORDER::c,a
::feednode1:ACTIVE_LAYOUT::a
::feednode1/layouts/a:NAME::Stage view
::feednode1/layouts/a:SETTINGS::{"video":[{"type":"source","settings":{"source":"AutoA"}},{"type":"source","settings":{"source":"CHANNEL2"}}],"audio":[{"type":"source","settings":{"source":"HRR0 Analog"}}]}
::feednode1/layouts/b:NAME::B
::feednode1/layouts/c:NAME::C
::feednode1/publish/0:TYPE::6
::feednode1/publish/1:TYPE::3
::feednode1/publish/2:TYPE::9
::feednode1/publish/2:DISPLAYNAME::Web
::feednode2:CODEC::h265
::feednode2:AUDIO::On
::feednode2:ACTIVE_LAYOUT::only
::feednode2/layouts/only:SETTINGS::{"video":[{"type":"source","settings":{"source":"AutoA"}}]}
::feednode:CODEC::not a channel
::feednode1x:CODEC::not a channel
::tapenode2:USER_PREFIX::lec
::tapenodem2:USER_PREFIX::all
::tapenodem:USER_PREFIX::not a recorder
)";

// Laid over kFactory: it replaces channel 1's bitrate of 2000 with 4000, and adds source RTSP3 and
// channel 3, which kFactory does not have.
const char kUser[] = R"(::feednode1:VBITRATE::4000
::sourceRTSP3:DISPLAYNAME::Hall
::feednode3:CODEC::mjpeg
)";

struct InventoryTest : testing::Test {
    void SetUp() override
    {
        useCards(applianceCards());
        sysinfo_remove("");
        put("storage/status", "ready");
        // Recorder folders are built from this path; FullConfiguration expects
        // "/data/videos/videom2" for recorder m2.
        put("storage/path", "/data");
    }
};

TEST_F(InventoryTest, FullConfiguration)
{
    NEED_SYSFS();
    Ids merlin = merlinIds(applianceGrabbers());
    const cfg::Node& root = files.profiles(kFactory, kUser);
    sysinfo::AvLedger ledger;
    ledger.load(root);

    // Capture PCMs come first, then the configured network and USB sources, then channel outputs.
    // CHANNEL1 is the sole channel here because channel 2 has AUDIO "On", which does not count as
    // "on", and channel 3 has no AUDIO.
    EXPECT_EQ(ids(ledger.audioSources),
              (Ids{"HRR0 Analog", "HRR0 SDI", "NDI1", "RTSP2", "RTSP3", "USBCAM2", "CHANNEL1"}));
    // Fallbacks differ by kind: HRR0 SDI shows its id, while RTSP2 with its empty DISPLAYNAME
    // becomes "RTSP 2".
    EXPECT_EQ(names(ledger.audioSources),
              (Ids{"Lectern mic", "HRR0 SDI", "Studio", "RTSP 2", "Hall", "Desk cam", "Lecture"}));
    std::vector<int> audioTypes;
    for (const auto& s : ledger.audioSources)
        audioTypes.push_back(s->type);
    EXPECT_EQ(audioTypes, (std::vector<int>{0, 0, 4, 2, 2, 3, 1}));
    EXPECT_EQ(ledger.audioSources.find("USBCAM2")->mediaId, "USBCAM2-audio");
    EXPECT_EQ(ledger.audioSources.find("NDI1")->mediaId, "NDI1");

    EXPECT_EQ(
        ids(ledger.videoSources),
        concat(merlin, {"NDI1", "RTSP2", "RTSP3", "USBCAM2", "CHANNEL1", "CHANNEL2", "CHANNEL3"}));
    EXPECT_EQ(ledger.videoSources.find("S1.A")->name, "Front camera");
    // A grabber without a configured name keeps an empty one; it does not fall back to the id as
    // ALSA sources do.
    EXPECT_EQ(ledger.videoSources.find("S1.B")->name, "");
    std::vector<int> videoTypes;
    for (const auto& s : ledger.videoSources)
        videoTypes.push_back(s->type);
    EXPECT_EQ(std::vector<int>(videoTypes.begin() + merlin.size(), videoTypes.end()),
              (std::vector<int>{4, 2, 2, 3, 1, 1, 1}));

    // Groups are built before the channel outputs exist.
    ASSERT_EQ(ids(ledger.sourceGroups), (Ids{"A", "B"}));
    const auto& stage = *ledger.sourceGroups[0];
    EXPECT_EQ(stage.name, "Stage");
    // GA/1 and GA/2 are taken. GA/4 stays out although its source USBCAM2 exists, as there is no
    // GA/3 before it.
    ASSERT_EQ(stage.sources.size(), 2u);
    // The pattern NDI[0-9]+ picked NDI1. Pointers are compared, since groups must share the
    // ledger's objects and not hold copies.
    EXPECT_EQ(stage.sources[0].audio, ledger.audioSources.find("NDI1"));
    EXPECT_EQ(stage.sources[0].video, ledger.videoSources.find("S1.A"));
    EXPECT_EQ(stage.sources[1].audio, nullptr);
    EXPECT_EQ(stage.sources[1].video, ledger.videoSources.find("RTSP2"));
    EXPECT_EQ(ledger.sourceGroups[1]->name, "B");
    // GB/1 asks for CHANNEL1, which has no source yet at that point, so the group exists but is
    // empty.
    EXPECT_TRUE(ledger.sourceGroups[1]->sources.empty());

    ASSERT_EQ(ids(ledger.channels), (Ids{"1", "2", "3"}));
    // Three origins: channel 1 is named by grid1, channel 2 takes the name of group A, the one
    // source in its active layout, and channel 3 gets the default.
    EXPECT_EQ(names(ledger.channels), (Ids{"Lecture", "Stage", "Channel 3"}));
    auto one = std::dynamic_pointer_cast<sysinfo::LocalEncoderChannel>(ledger.channels[0]);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->type, sysinfo::Channel::LOCAL_ENCODER);
    EXPECT_EQ(one->videoCodec, "h264");
    EXPECT_EQ(one->videoBitrate, 4000000u); // the user's value
    EXPECT_DOUBLE_EQ(one->fpsLimit, 29.97);
    EXPECT_EQ(one->width, 1920u);
    EXPECT_EQ(one->height, 1080u);
    // The preset "libfaac;48000" is split at the semicolon into codec and sample rate, with
    // libfaac reported as aac.
    EXPECT_EQ(one->audioCodec, "aac");
    EXPECT_EQ(one->audioSampleRate, 48000u);
    EXPECT_EQ(one->audioChannels, 2u);
    EXPECT_EQ(one->audioBitrate, 128000u);
    // LAYOUT_ORDER names c and a; b is not mentioned and follows at the end.
    EXPECT_EQ(ids(one->layouts), (Ids{"c", "a", "b"}));
    ASSERT_EQ(one->activeLayout, one->layouts.find("a"));
    EXPECT_EQ(one->activeLayout->name, "Stage view");
    // "AutoA" resolves to group A and goes into its own list, so CHANNEL2, second in the settings,
    // is at index 0 of videoSources. It is found because channel outputs exist before layouts are
    // resolved.
    EXPECT_EQ(one->activeLayout->sourceGroups[0], ledger.sourceGroups[0]);
    EXPECT_EQ(one->activeLayout->videoSources[0], ledger.videoSources.find("CHANNEL2"));
    EXPECT_EQ(one->activeLayout->audioSources[0], ledger.audioSources[0]);
    // Publisher 1, of type 3, is left out. Positions and ids therefore differ: publishers[1] is
    // the one with id 2.
    ASSERT_EQ(ids(one->publishers), (Ids{"0", "2"}));
    EXPECT_EQ(names(one->publishers), (Ids{"Stream 1", "Web"}));
    auto two = std::dynamic_pointer_cast<sysinfo::EncoderChannel>(ledger.channels[1]);
    EXPECT_EQ(two->audioCodec, "");
    EXPECT_EQ(two->videoCodec, "h265");

    auto out = std::dynamic_pointer_cast<sysinfo::LocalChannelVideoSource>(
        ledger.videoSources.find("CHANNEL1"));
    // The source's link to its channel has to be locked first, so the source does not keep the
    // channel alive.
    EXPECT_EQ(out->channel.lock(), ledger.channels[0]);
    auto outAudio = std::dynamic_pointer_cast<sysinfo::LocalChannelAudioSource>(
        ledger.audioSources.find("CHANNEL1"));
    EXPECT_EQ(outAudio->channel.lock(), ledger.channels[0]);

    // One recorder per channel, then the multi-channel one; tapenode2 only
    // gives channel 2's recorder its prefix.
    ASSERT_EQ(ids(ledger.recorders), (Ids{"1", "2", "3", "m2"}));
    EXPECT_EQ(ledger.recorders[0], ledger.channels[0]->recorder);
    // Channel recorders take just a configured channel name, so 2 and 3 stay empty although their
    // channels show "Stage" and "Channel 3".
    EXPECT_EQ(names(ledger.recorders), (Ids{"Lecture", "", "", "Recorder 2"}));
    EXPECT_EQ(ledger.recorders[1]->prefix, "lec");
    EXPECT_EQ(ledger.recorders[3]->prefix, "all");
    EXPECT_EQ(ledger.recorders[3]->folder, "/data/videos/videom2");
    EXPECT_EQ(ledger.recorders[3]->type, 1);

    // Run states come from the board on every call.
    put("channels/1/publish/2/state", "error: no route");
    put("channels/1/recorder/state", "starting");
    // The board key uses the publisher's id 2, not its position. getState has to run before
    // stateMessage is read, because it splits "error: no route" into state 5 and the message.
    EXPECT_EQ(one->publishers[1]->getState(), 5);
    EXPECT_EQ(one->publishers[1]->stateMessage, "no route");
    EXPECT_EQ(ledger.recorders[0]->getState(), 3);
    put("channels/1/recorder/state", "up");
    EXPECT_EQ(ledger.recorders[0]->getState(), 4);
}

TEST_F(InventoryTest, ReloadBuildsNewObjects)
{
    NEED_SYSFS();
    applianceGrabbers();
    sysinfo::AvLedger ledger;
    ledger.load(files.profiles(kFactory, kUser));
    std::shared_ptr<sysinfo::Channel> held = ledger.channels.at(2);

    // The new user profile no longer has feednode3, and a grid entry alone does not create a
    // channel, so channel 3 disappears with its output and recorder.
    ledger.load(files.profiles(kFactory, "::grid3:CHANNELNAME::Renamed\n"));
    EXPECT_EQ(ids(ledger.channels), (Ids{"1", "2"}));
    EXPECT_EQ(ledger.videoSources.find("CHANNEL3"), nullptr);
    EXPECT_EQ(ids(ledger.recorders), (Ids{"1", "2", "m2"}));
    // A channel held across the reload keeps its old values.
    EXPECT_EQ(held->id, "3");
    EXPECT_EQ(held->name, "Channel 3");
    // The held channel also keeps its recorder alive, though the ledger has dropped both.
    EXPECT_EQ(held->recorder->id, "3");
}

TEST_F(InventoryTest, EmptyConfigurationAndTheGrabberFilter)
{
    NEED_SYSFS();
    Ids merlin = merlinIds(applianceGrabbers());
    sysinfo::AvLedger ledger;
    ledger.load(files.profiles("", ""));
    EXPECT_EQ(ids(ledger.audioSources), (Ids{"HRR0 Analog", "HRR0 SDI"}));
    EXPECT_EQ(ids(ledger.videoSources), concat({"S2.A"}, merlin));
    EXPECT_TRUE(ledger.sourceGroups.empty());
    EXPECT_TRUE(ledger.channels.empty());
    EXPECT_TRUE(ledger.recorders.empty());

    const cfg::Node& root = files.profiles("::sources:KSL_INPUTS::S1\\.A\n", "");
    // The flag decides whether KSL_INPUTS applies: false filters by it, true returns every grabber
    // found.
    EXPECT_EQ(ids(sysinfo::AvLedger::getVideoCaptureSources(root, false)), (Ids{"S1.A"}));
    EXPECT_EQ(ids(sysinfo::AvLedger::getVideoCaptureSources(root, true)), concat({"S2.A"}, merlin));
    auto audio = sysinfo::AvLedger::getAudioCaptureSources(root);
    ASSERT_EQ(ids(audio), (Ids{"HRR0 Analog", "HRR0 SDI"}));
    EXPECT_EQ(std::static_pointer_cast<sysinfo::ALSASource>(audio[1])->hwId(), "hw:0,7");
}

TEST_F(InventoryTest, BadValuesDoNotCostTheInventory)
{
    NEED_SYSFS();
    applianceGrabbers();
    const char bad[] = R"(::sourceGA/1:VIDEOSOURCE::(
::sourceGB/1:VIDEOSOURCE::(x+x+)+y
::feednode1:CODEC::h264
::feednode1:VBITRATE::-1
::feednode1:FRAMESIZE::1920
::feednode1:FPSLIMIT::fast
::feednode1:AUDIO::on
::feednode1:AUDIOPRESET::aac
::feednode1:AUDIOCHANNELS::-2
::feednode1/publish/99999999999:TYPE::1
::feednode2:CODEC::h264
)";
    testing::internal::CaptureStderr();
    sysinfo::AvLedger ledger;
    ledger.load(files.profiles(bad, ""));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids(ledger.channels), (Ids{"1", "2"}));
    EXPECT_EQ(ids(ledger.sourceGroups), (Ids{"A", "B"}));
    // A malformed pattern selects nothing here, the opposite of the grabber filter, where it lets
    // everything through.
    EXPECT_TRUE(ledger.sourceGroups[0]->sources.empty());
    EXPECT_TRUE(ledger.sourceGroups[1]->sources.empty());
    auto one = std::dynamic_pointer_cast<sysinfo::EncoderChannel>(ledger.channels[0]);
    // Unusable numbers become 0: the bitrate of -1, the frame size without a height and the
    // channel count of -2.
    EXPECT_EQ(one->videoBitrate, 0u);
    EXPECT_EQ(one->width, 0u);
    EXPECT_EQ(one->audioCodec, "aac");
    EXPECT_EQ(one->audioChannels, 0u);
    // The id is too large for a 32-bit integer, so the name shows it unchanged, where id 0 gives
    // "Stream 1".
    EXPECT_EQ(names(one->publishers), (Ids{"Stream 99999999999"}));
    // Each rejected value must leave a trace in the log; "sample rate" stands for the preset
    // "aac", which has no rate part.
    for (const char* key : {"VBITRATE", "FRAMESIZE", "FPSLIMIT", "AUDIOCHANNELS", "sample rate"})
        EXPECT_NE(log.find(key), std::string::npos) << key << "\n" << log;
}

} // namespace
