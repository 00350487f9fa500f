// Module start and exit: parameters, banner and log lines, the
// character-device region, the class and the PCI driver, and that a load
// that fails or an unload leaves nothing behind.
#include "merlin_fixture.h"

#include <cstring>

namespace {

// Does not load in SetUp, because the tests need to choose the arguments, make the load fail or
// look at the log from before it.
class Module : public MerlinTest {};

TEST_F(Module, LoadRegistersRegionClassAndDriverAndUnloadLeavesNothing)
{
    // Taken before the load, so the search below cannot find a line from earlier on.
    int from = ksim_printk_count();
    load();
    int level = 0;
    int at = ksim_printk_find("Morvane Systems merlin driver version 3.31.1.0 loaded\n", from);
    ASSERT_GE(at, 0);
    // Finding the text does not rule out something in front of it; comparing the whole line does.
    EXPECT_EQ("Morvane Systems merlin driver version 3.31.1.0 loaded\n", logLine(at, &level)) << "no prefix";
    EXPECT_EQ(-1, level) << "at the kernel's default level";

    // base starts at 1, so the 0 expected below must have been written by the lookup and cannot be
    // a leftover.
    unsigned major = 0, base = 1, count = 0;
    ASSERT_EQ(0, ksim_chrdev_find("merlin", &major, &base, &count));
    EXPECT_EQ(unsigned(mt_module_major()), major);
    EXPECT_GT(major, 0u) << "a dynamic major";
    EXPECT_EQ(0u, base);
    EXPECT_EQ(256u, count);
    EXPECT_TRUE(ksim_class_exists("merlin"));
    EXPECT_TRUE(ksim_pci_driver_registered("merlin"));

    from = ksim_printk_count();
    unload();
    at = ksim_printk_find("merlin unloaded\n", from);
    ASSERT_GE(at, 0);
    EXPECT_EQ("merlin unloaded\n", logLine(at, &level));
    EXPECT_EQ(-1, level);
    EXPECT_FALSE(ksim_class_exists("merlin"));
    EXPECT_NE(0, ksim_chrdev_find("merlin", nullptr, nullptr, nullptr));
    EXPECT_FALSE(ksim_pci_driver_registered("merlin"));
    // The major goes back to -1, so a number from an earlier load cannot be mistaken for a
    // registered region.
    EXPECT_EQ(-1, mt_module_major());
}

TEST_F(Module, ParametersAndModuleInformation)
{
    load();
    // The values expected with no arguments given. Mode 0444 can be set only at load time, 0644
    // also while the module runs; a string parameter that was not set reads as "(null)".
    struct {
        const char *name, *value;
        int mode;
        const char* description;
    } params[] = {
        { "alsa_enable", "Y", 0444, "Enable Morvane soundcard (default is true)" },
        { "alsa_id", "(null)", 0444, "ID string for Morvane soundcard." },
        { "alsa_index", "-1", 0444, "Index value for Morvane soundcard." },
        { "audio_check_interval", "2", 0644, "Interval for audio format check, sec  (0 - disable) (defaults to 2)" },
        { "grab_flags", "0", 0644, "Grabbing mode (phased or port switch, adapting alorithm, etc...)" },
        { "modemeasure_interval", "10", 0644, "Interval for forced VGA mode timings check, sec (defaults to 10)" },
        { "tune_interval", "120", 0644,
          "Interval for periodic brightness and contrast tuning, sec (0 - disable) (defaults to 120)" },
        { "loglevel", "2", 0644, "Log level (valid values [0..3], (defaults to 2)" },
    };
    char buf[256];
    std::vector<std::string> descriptions;
    // Collects the parameter descriptions until the index runs past the last one. Each has the
    // form name:description, which is how the wanted text is put together below.
    for (int i = 0; ksim_modinfo("merlin", "parm", i, buf, sizeof buf) == 0; i++)
        descriptions.push_back(buf);
    for (auto& p : params) {
        ASSERT_GE(ksim_param_get("merlin", p.name, buf, sizeof buf), 0) << p.name;
        EXPECT_STREQ(p.value, buf) << p.name;
        EXPECT_EQ(p.mode, ksim_param_mode("merlin", p.name)) << p.name;
        std::string want = std::string(p.name) + ":" + p.description;
        EXPECT_NE(descriptions.end(), std::find(descriptions.begin(), descriptions.end(), want)) << want;
    }
    struct {
        const char *tag, *value;
    } info[] = { { "version", "3.31.1.0" }, { "license", "GPL" }, { "description", "merlin driver" } };
    for (auto& i : info) {
        ASSERT_EQ(0, ksim_modinfo("merlin", i.tag, 0, buf, sizeof buf)) << i.tag;
        EXPECT_STREQ(i.value, buf);
    }
    // -13 is -EACCES: the parameter's mode 0444 has no write bit.
    EXPECT_EQ(-13, ksim_param_set("merlin", "alsa_index", "3")) << "read-only at run time";
    unload();

    // alsa_index, refused a moment ago, is accepted as a load argument. The module had to be
    // unloaded first for the arguments to be read again.
    load("loglevel=3 alsa_index=2 tune_interval=30 alsa_id=capture");
    ksim_param_get("merlin", "alsa_index", buf, sizeof buf);
    EXPECT_STREQ("2", buf);
    ksim_param_get("merlin", "alsa_id", buf, sizeof buf);
    EXPECT_STREQ("capture", buf);
    ksim_param_get("merlin", "tune_interval", buf, sizeof buf);
    EXPECT_STREQ("30", buf);
}

// Each failing step of the load undoes the earlier ones and the module
// does not load.
TEST_F(Module, AFailedLoadLeavesNothingRegistered)
{
    // In the order of the load's steps. nth counts the calls of one kind, so the first device
    // fault hits the class and the second the driver registration. A null log marks the steps for
    // which no message is expected.
    struct {
        unsigned kind;
        long nth;
        int rc;
        const char* log;
    } cases[] = {
        { KSIM_FAULT_CHRDEV, 1, -16, "MRL: merlin failed to register chrdev, err -16\n" },
        { KSIM_FAULT_DEVICE, 1, -12, "MRL: merlin failed to create class, err -12\n" },
        { KSIM_FAULT_ALLOC, 1, -12, "MRL: merlin failed to create class, err -12\n" }, // the class record
        { KSIM_FAULT_ALLOC, 2, -12, nullptr },                                          // grabber table
        { KSIM_FAULT_ALLOC, 3, -12, nullptr },                                          // board table
        { KSIM_FAULT_DEVICE, 2, -12, "MRL: pci_register_driver err -12\n" },
    };
    for (auto& c : cases) {
        int from = ksim_printk_count();
        ksim_fault_arm(c.kind, c.nth);
        // loglevel=3 is needed for the last case, whose message has level 3 and would be dropped
        // at the default of 2.
        EXPECT_EQ(c.rc, ksim_module_load("merlin", "loglevel=3")) << c.kind << "/" << c.nth;
        // Shows that the armed fault was reached, so the load failed for the intended reason and
        // not for another one.
        EXPECT_EQ(1, ksim_fault_hit(nullptr, nullptr, 0));
        ksim_fault_disarm();
        if (c.log) {
            EXPECT_TRUE(logged(c.log, from)) << c.log;
            int level = 0;
            logLine(ksim_printk_find(c.log, from), &level);
            // The driver registration's message is printed at level 3, the chrdev and class
            // messages at level 2.
            EXPECT_EQ(std::strstr(c.log, "pci_register") ? 3 : 2, level) << c.log;
        }
        EXPECT_FALSE(ksim_class_exists("merlin"));
        EXPECT_NE(0, ksim_chrdev_find("merlin", nullptr, nullptr, nullptr));
        // -2 is -ENOENT: after a failed load there is no module of that name to unload.
        EXPECT_EQ(-2, ksim_module_unload("merlin")) << "not loaded";
        EXPECT_EQ("", leaks()) << c.kind << "/" << c.nth;
    }
    EXPECT_TRUE(logged("merlin unloaded\n")) << "the registration failure undoes the node layer";
}

TEST_F(Module, UnloadRemovesEveryCardFirst)
{
    load();
    plug(0x3A00, 10);
    plug(0x3D00, 11);
    // Both probes must have succeeded; a card that took no resources would make the comparisons
    // below pass without showing anything.
    ASSERT_EQ(0, ksim_pci_probe_result(fn(cards_[0].get())));
    ASSERT_EQ(0, ksim_pci_probe_result(fn(cards_[1].get())));
    // The cards are still plugged in here, so it is the unload itself that has to detach the
    // driver from them and give back what they hold.
    unload();
    EXPECT_FALSE(ksim_pci_bound(fn(cards_[0].get())));
    ksim_counts now;
    ksim_counts_get(&now);
    // Compared one by one with the state from before the test, so a failure names the resource
    // that was left behind.
    EXPECT_EQ(before_.irqs, now.irqs);
    EXPECT_EQ(before_.regions, now.regions);
    EXPECT_EQ(before_.ioremaps, now.ioremaps);
    EXPECT_EQ(before_.kthreads, now.kthreads);
    EXPECT_EQ(before_.kmalloc, now.kmalloc);
    EXPECT_EQ(before_.pci_enabled, now.pci_enabled);
    EXPECT_EQ(0, ksim_devnode_count());
}

TEST_F(Module, ModuleInUseDoesNotUnload)
{
    load();
    plug(0x3A00);
    ksim_file* f = nullptr;
    ASSERT_EQ(0, ksim_open("kestrel8", 0, &f));
    // -16 is -EBUSY: the open file holds references to the module.
    EXPECT_EQ(-16, ksim_module_unload("merlin"));
    // Must come before TearDown, whose own unload expects to succeed.
    ksim_close(f);
}

TEST_F(Module, LoglevelWrittenAtRunTimeTakesEffectForTheNextMessage)
{
    load();
    const char* line = "MRL: merlin request interrupt 10 failed: -12\n";
    int from = ksim_printk_count();
    // The probe runs inside plug(), so the fault has to be armed before the card is plugged in.
    ksim_fault_arm(KSIM_FAULT_IRQ, 1);
    testcard* a = plug(0x3A00);
    EXPECT_EQ(-14, ksim_pci_probe_result(fn(a)));
    EXPECT_FALSE(logged(line, from)) << "a level-3 line at loglevel 2";
    ASSERT_EQ(0, ksim_param_set("merlin", "loglevel", "3"));
    // Armed again for the second card. Only the loglevel differs between the two plugs.
    ksim_fault_arm(KSIM_FAULT_IRQ, 1);
    testcard* b = plug(0x3A00);
    EXPECT_EQ(-14, ksim_pci_probe_result(fn(b)));
    // Searches from the same position as before: the line was absent after the first card, so a
    // match here comes from the second.
    int at = ksim_printk_find(line, from);
    ASSERT_GE(at, 0);
    int level = 0;
    logLine(at, &level);
    EXPECT_EQ(3, level) << "level 3 prints at the kernel's error level";
    ksim_fault_disarm();
    ASSERT_EQ(0, ksim_param_set("merlin", "loglevel", "0"));
    from = ksim_printk_count();
    unload();
    EXPECT_FALSE(logged("merlin unloaded", from)) << "loglevel 0 turns logging off";
}

} // namespace
