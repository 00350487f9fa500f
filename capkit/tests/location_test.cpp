// Location texts: which backend entry points each one reaches, in which
// order, and which device it opens.
#include <gtest/gtest.h>

#include "fake_backend.h"

namespace {

// A fake device with just a name and a serial; its other fields keep their defaults.
fake::Device device(const std::string &name, const std::string &serial)
{
    fake::Device d;
    d.name = name;
    d.serial = serial;
    return d;
}

const std::string kLongHost = "a-very-long-grabber-host-name.example.org"; // 41 characters
// 31 characters, the longest serial that is accepted. k32 adds one and is refused as a serial,
// though it can still be tried as an address.
const std::string k31 = "S234567890123456789012345678901";
const std::string k32 = k31 + "2";

class Location : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        auto &w = fake::world();
        w.local.push_back(device("node0", "FIRST01"));
        w.local.push_back(device("node1", "ABC123"));
        // Added in order, so up to node8 a device's position equals the number in its name, which
        // the id: cases count on.
        for (int i = 2; i <= 8; i++)
            w.local.push_back(device("node" + std::to_string(i), "SN" + std::to_string(i)));
        w.local.push_back(device("node31", k31));
        // The network entries are keyed by the exact address text, so a blank kept in front of
        // grabhost finds nothing.
        w.net_addresses["10.0.0.5:5557"] = device("net-a", "NA");
        w.net_addresses["grabhost"] = device("net-host", "NH");
        w.net_addresses[kLongHost] = device("net-long", "NL");
        w.net_serials["NETSER"] = device("net-sn", "NETSER");
        w.files["/tmp/rec.ksv"] = device("file-rec", "");
        w.files["-"] = device("stdin", "");
    }
    void TearDown() override { fake::reset(); }
};

struct Case {
    std::string text;
    std::string opens; // device name, or "" for none
    // The backend calls expected, in order. An empty list means that the text was turned down
    // before any backend was asked.
    std::vector<std::string> log;
};

TEST_F(Location, GrammarReachesTheBackendsInOrder)
{
    // Numbers follow the C prefixes: 010 is octal and opens node8, 0x3 opens node3. 2147483648 is
    // one more than a 32-bit int holds and is refused without a lookup, while 99 is a valid number
    // that merely finds nothing. In a bare text the serial is trimmed but the address is not:
    // "nothing " is looked up as "nothing", then as "nothing ", then again as "nothing".
    const std::vector<Case> cases = {
        // The first local grabber.
        {"", "node0", {"local_first"}},
        {" \t  ", "node0", {"local_first"}},
        {"local:", "node0", {"local_first"}},
        {"LOCAL:   ", "node0", {"local_first"}},
        // Local by serial, nothing else tried.
        {"local: ABC123 ", "node1", {"local_serial:ABC123"}},
        {"  Local:ABC123", "node1", {"local_serial:ABC123"}},
        {"local:NETSER", "", {"local_serial:NETSER"}},
        {"local:" + k31, "node31", {"local_serial:" + k31}},
        {"local:" + k32, "", {}},
        // Network by address text, untrimmed.
        {"net://10.0.0.5:5557", "net-a", {"net_text:10.0.0.5:5557"}},
        {"NET:grabhost", "net-host", {"net_text:grabhost"}},
        {"Net:// grabhost", "", {"net_text: grabhost"}},
        // Serial: local first, then discovery.
        {"sn:", "", {}},
        {"SN:    ", "", {}},
        {"sn:ABC123", "node1", {"local_serial:ABC123"}},
        {"sn: NETSER ", "net-sn", {"local_serial:NETSER", "net_serial:NETSER"}},
        {"sn:nowhere", "", {"local_serial:nowhere", "net_serial:nowhere"}},
        {"sn:" + k32, "", {}},
        // Node numbers with automatic base.
        {"id:0x3", "node3", {"local_index:3"}},
        {"id: 7 ", "node7", {"local_index:7"}},
        {"ID:010", "node8", {"local_index:8"}},
        {"id:99", "", {"local_index:99"}},
        {"id:7x", "", {}},
        {"id:-1", "", {}},
        {"id:", "", {}},
        {"id:  ", "", {}},
        {"id:0x", "", {}},
        {"id:2147483648", "", {}},
        // Files, untrimmed.
        {"file:/tmp/rec.ksv", "file-rec", {"file:/tmp/rec.ksv"}},
        {"FILE:-", "stdin", {"file:-"}},
        {"file: -", "", {"file: -"}},
        // Unknown prefixes try nothing.
        {"foo:bar", "", {}},
        {"10.0.0.5:5557", "", {}},
        {"usb:ABC123", "", {}},
        // Bare texts: local serial, network address, network serial.
        {"ABC123", "node1", {"local_serial:ABC123"}},
        {" ABC123  ", "node1", {"local_serial:ABC123"}},
        {"grabhost", "net-host", {"local_serial:grabhost", "net_text:grabhost"}},
        {"NETSER", "net-sn", {"local_serial:NETSER", "net_text:NETSER", "net_serial:NETSER"}},
        {"nothing ", "", {"local_serial:nothing", "net_text:nothing ", "net_serial:nothing"}},
        // Too long for a serial: only the address is tried.
        {kLongHost, "net-long", {"net_text:" + kLongHost}},
        {k32, "", {"net_text:" + k32}},
    };
    for (const Case &c : cases) {
        // The quotes make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE("\"" + c.text + "\"");
        CapkitGrabber *g = capkit_open_location(c.text.c_str());
        // Taken before the handle is released, so the log holds the calls of the opening alone.
        std::vector<std::string> log = fake::take_log();
        if (!c.opens.empty()) {
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(fake::state(g).device.name, c.opens);
            capkit_release(g);
            fake::take_log(); // the release's close and destroy
        } else {
            EXPECT_EQ(g, nullptr);
        }
        // Compared for refused texts as well, since a wrong lookup that finds nothing would
        // otherwise pass unnoticed.
        EXPECT_EQ(log, c.log);
    }
}

TEST_F(Location, NullTextOpensTheFirstLocalGrabber)
{
    CapkitGrabber *g = capkit_open_location(nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(fake::state(g).device.name, "node0");
    capkit_release(g);
    // The log is not emptied after the opening here, so it shows the handle's whole life, with
    // close before destroy.
    EXPECT_EQ(fake::take_log(),
              (std::vector<std::string>{"local_first", "close:node0", "destroy:node0"}));
}

TEST_F(Location, NoLocalGrabberAtAll)
{
    fake::world().local.clear();
    EXPECT_EQ(capkit_open_location(""), nullptr);
    EXPECT_EQ(capkit_open_location("id:0"), nullptr);
    // Each text makes a single local attempt. Finding no local grabber does not lead on to the
    // network.
    EXPECT_EQ(fake::take_log(), (std::vector<std::string>{"local_first", "local_index:0"}));
}

TEST(TrimName, BlanksAndLength)
{
    // Room for 31 characters and the closing NUL.
    char out[32];
    EXPECT_TRUE(capkit_trim_name("  \tABC \n", out));
    EXPECT_STREQ(out, "ABC");
    EXPECT_TRUE(capkit_trim_name("   ", out));
    EXPECT_STREQ(out, "");
    // Blanks do not count towards the limit: 35 characters go in and 31 remain.
    EXPECT_TRUE(capkit_trim_name(("  " + k31 + "  ").c_str(), out));
    EXPECT_EQ(out, k31);
    // One character too many fails and leaves an empty string, not a shortened name.
    EXPECT_FALSE(capkit_trim_name(k32.c_str(), out));
    EXPECT_STREQ(out, "");
    // Null counts as blank text: it succeeds with an empty name.
    EXPECT_TRUE(capkit_trim_name(nullptr, out));
    EXPECT_STREQ(out, "");
}

// The utility library nests; the board registry is set up once and torn
// down by the next capkit_deinit whatever the nesting.
TEST(Setup, OrderAndTheUncountedRegistry)
{
    // This test has no fixture, so it resets the fake world itself, before and after.
    fake::reset();
    capkit_init();
    capkit_init();
    // The second init repeats the client and discovery set-up but not the registry's.
    EXPECT_EQ(fake::take_log(), (std::vector<std::string>{
                                    "registry_init", "client_init", "discovery_init",
                                    "client_init", "discovery_init"}));
    capkit_deinit();
    // The registry goes with the first deinit although one init is still open, so the second
    // deinit has none left to tear down.
    EXPECT_EQ(fake::take_log(), (std::vector<std::string>{"client_deinit", "discovery_deinit",
                                                          "registry_deinit"}));
    capkit_deinit();
    EXPECT_EQ(fake::take_log(), (std::vector<std::string>{"client_deinit", "discovery_deinit"}));
    capkit_init();
    capkit_deinit();
    // Four set-up calls would be wrong here: three inits gave two registries, one from the first
    // pair and one from the init after the teardown.
    EXPECT_EQ(fake::world().registry_inits, 2);
    EXPECT_EQ(fake::world().registry_deinits, 2);
    fake::reset();
}

} // namespace
