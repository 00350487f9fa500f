// The renderer control point's readers and tables without a network: web
// API paths, URLs, SSDP messages, descriptions, the device table, JSON
// lists, renewal delays and the web API's access rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "UPnPContentDirectory.h"
#include "UPnPControlPointPrivate.h"
#include "UPnPWebAPI.h"
#include "UtilsCommon.h"

namespace {

// The result is in network byte order, the order the access tests also need for their masks, so
// those go through htonl before they are used together.
uint32_t ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Owns the parsed path, so the destructor frees it even when a failed ASSERT leaves the test
// early.
struct Instruction {
    url_instruction_t* in;
    explicit Instruction(const std::string& path) : in(url_instruction_parse(path.data(), int(path.size()))) {}
    ~Instruction() { url_instruction_free(in); }
    // Writes the parsed path as one line so a table row can state the whole expected result. A
    // parameter without a value prints as [x] and one with an empty value as [a=], which keeps a
    // null value apart from an empty string.
    std::string describe() const
    {
        std::string out = in->instruction;
        for (int i = 0; i < in->count; i++)
            out += std::string(" [") + in->names[i] + (in->values[i] ? std::string("=") + in->values[i] : "") + "]";
        return out;
    }
};

TEST(WebApiPath, DecodedThenSplit)
{
    // Decoding comes before splitting, so an escaped separator separates: Tom%26Jerry becomes
    // Tom&Jerry and then yields a second parameter Jerry, and %3F opens the query. A plus turns
    // into a space, while the broken escapes %zz and %4 stay as they are. Empty parameters between
    // ampersands vanish. Only the first equals sign splits, so b==c is the name b with the value
    // =c.
    struct Case {
        const char* path;
        const char* parsed;
    } cases[] = {
        {"/getdevices", "/getdevices"},
        {"/getdevices?x", "/getdevices [x]"},
        {"/gettransportinfo?device", "/gettransportinfo [device]"},
        {"/getmute?channel=Master&device=X", "/getmute [channel=Master] [device=X]"},
        {"/play?device=A&title=Tom%26Jerry", "/play [device=A] [title=Tom] [Jerry]"},
        {"/play?title=a+b%2Fc%zz%4", "/play [title=a b/c%zz%4]"},
        {"/x?&&a=&b==c&", "/x [a=] [b==c]"},
        {"/x%3Fa%3D1", "/x [a=1]"},
    };
    for (const Case& c : cases) {
        Instruction i(c.path);
        ASSERT_NE(i.in, nullptr);
        EXPECT_EQ(i.describe(), c.parsed) << c.path;
    }
}

TEST(WebApiPath, ValuesAndNumbers)
{
    Instruction i("/setvolume?device=X&volume=%2070000junk&mute&neg=-1&none=abc");
    // Starts at a value the lookups are not expected to give, so the checks show that status is
    // written on success as well.
    int status = 9;
    EXPECT_STREQ(url_instruction_get(i.in, "device", &status), "X");
    EXPECT_EQ(status, 0);
    // A null return alone does not tell a parameter without a value from one that is absent. The
    // status does: 0 for found, -1 for missing.
    EXPECT_EQ(url_instruction_get(i.in, "mute", &status), nullptr);
    EXPECT_EQ(status, 0) << "found, without a value";
    EXPECT_EQ(url_instruction_get(i.in, "missing", &status), nullptr);
    EXPECT_EQ(status, -1);
    // The %20 decodes to a leading space, which is skipped, and reading stops at the first
    // character that is not a digit, so the trailing junk is ignored.
    EXPECT_EQ(url_instruction_get_int(i.in, "volume", nullptr), 70000u);
    // The full number comes back without a range check, so narrowing to 16 bits wraps: 70000 -
    // 65536 = 4464.
    EXPECT_EQ(uint16_t(url_instruction_get_int(i.in, "volume", nullptr)), 4464);
    EXPECT_EQ(url_instruction_get_int(i.in, "mute", &status), 0u);
    EXPECT_EQ(status, 0);
    // A minus sign is accepted and the value wraps to the unsigned range, so -1 reads as the
    // largest 32-bit number.
    EXPECT_EQ(url_instruction_get_int(i.in, "neg", nullptr), 0xffffffffu);
    EXPECT_EQ(url_instruction_get_int(i.in, "none", nullptr), 0u);
}

TEST(RendererUrl, Parts)
{
    // Without a colon the port is 80 and the path may be empty. A colon must be followed by a
    // complete port: an empty one, 70000 (above 65535) and 80x all fail the whole URL, as do an
    // empty host and a missing scheme.
    struct Case {
        const char* url;
        int result;
        const char* host;
        unsigned port;
        const char* path;
    } cases[] = {
        {"http://10.0.0.2:8080/desc.xml", 0, "10.0.0.2", 8080, "/desc.xml"},
        {"http://10.0.0.2/", 0, "10.0.0.2", 80, "/"},
        {"http://10.0.0.2", 0, "10.0.0.2", 80, ""},
        {"http://10.0.0.2:/x", -1, "", 0, ""},
        {"http://10.0.0.2:70000/x", -1, "", 0, ""},
        {"http://10.0.0.2:80x/", -1, "", 0, ""},
        {"http:///x", -1, "", 0, ""},
        {"10.0.0.2/x", -1, "", 0, ""},
    };
    for (const Case& c : cases) {
        char host[64] = "";
        unsigned short port = 0;
        const char* path = "";
        EXPECT_EQ(UPnPParseURL(c.url, host, &port, &path), c.result) << c.url;
        // Host, port and path mean something only after success; in the failing rows the expected
        // values are just fillers.
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_STREQ(path, c.path);
        }
    }
    sockaddr_in d;
    const char* path;
    EXPECT_EQ(UPnPURLDestination("http://renderer.local:80/x", &d, &path), -1) << "no name resolution";
}

struct Message {
    int acted;
    UPnPAdvertisement adv;
};

// The text is taken by value because the reader wants a writable buffer and the table rows must
// stay intact for the failure messages.
Message read_ssdp(std::string text)
{
    Message m{};
    m.acted = UPnPSSDPReadMessage(&text[0], int(text.size()), UPNP_RENDERER_TYPE, &m.adv);
    return m;
}

// The expected udn for this header is r1: the part after uuid: and before the double colon.
const std::string kUSN = "USN: uuid:r1::urn:schemas-upnp-org:device:MediaRenderer:1\r\n";

TEST(SsdpMessage, WhatIsActedOn)
{
    // A device announces itself several times under different types, and one message of each sort
    // is enough. Alive counts only under the renderer type, byebye only under upnp:rootdevice; the
    // two opposite pairings are ignored. Header names and types match in any case, and NT and NTS
    // may come in either order. A search answer counts whatever its ST says, and its USN may lack
    // the double colon. Without CACHE-CONTROL the age is 0; with other directives before it,
    // max-age = 60 is still found.
    struct Case {
        std::string text;
        int acted;
        int alive;
        const char* udn;
        int age;
    } cases[] = {
        {"NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\n" + kUSN +
             "LOCATION: http://1.2.3.4/d\r\nCACHE-CONTROL: max-age=1800\r\n\r\n",
         1, 1, "r1", 1800},
        {"notify * HTTP/1.1\r\nnts: ssdp:alive\r\nnt: urn:schemas-upnp-org:device:mediarenderer:1\r\n" + kUSN + "\r\n",
         1, 1, "r1", 0},
        {"NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:byebye\r\n" + kUSN +
             "\r\n",
         0, 0, "", 0},
        {"NOTIFY * HTTP/1.1\r\nNTS: ssdp:byebye\r\nNT: upnp:rootdevice\r\nUSN: uuid:r1::upnp:rootdevice\r\n\r\n", 1, 0,
         "r1", 0},
        {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:r1::upnp:rootdevice\r\n\r\n", 0, 0,
         "", 0},
        {"NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: ssdp:alive\r\n" + kUSN + "\r\n",
         0, 0, "", 0},
        {"HTTP/1.1 200 OK\r\nST: whatever\r\nUSN: uuid:r2\r\nLOCATION: http://1.2.3.4/d\r\nCache-Control: "
         "no-cache=\"x\", max-age = 60\r\n\r\n",
         1, 1, "r2", 60},
        {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", 0, 0, "", 0},
        {"garbage", 0, 0, "", 0},
    };
    for (const Case& c : cases) {
        Message m = read_ssdp(c.text);
        EXPECT_EQ(m.acted, c.acted) << c.text;
        if (c.acted) {
            EXPECT_EQ(m.adv.alive, c.alive) << c.text;
            EXPECT_STREQ(m.adv.udn, c.udn) << c.text;
            EXPECT_EQ(m.adv.maxAge, c.age) << c.text;
        }
    }
}

// A control point record with a table and a timer module, never run.
struct TableFixture : ::testing::Test {
    Chain* chain = ChainCreate();
    UPnPControlPoint cp{};
    void SetUp() override
    {
        // A count of 1 makes the semaphore a lock that starts out free; with 0 the first function
        // to take it would wait forever.
        sem_init(&cp.lock, 0, 1);
        cp.lifetime = LifetimeCreate(chain);
        cp.sids = HashTreeCreate();
    }
    void TearDown() override
    {
        // Each pass reads the head again because the removal frees the entry. The table is emptied
        // while the timer module and the chain still exist, since both are gone after
        // ChainDestroy.
        while (cp.table) {
            CPEntry* e = cp.table;
            UPnPDeviceTableRemove(&cp, e->kind, e->key);
        }
        HashTreeDestroy(cp.sids);
        ChainDestroy(chain);
        sem_destroy(&cp.lock);
    }
    // Parses a private writable copy that is gone when this returns, so the tests also rely on the
    // device keeping its own strings. The location and the sender's address are separate
    // arguments, which lets a test vary one without the other. The caller owns the returned
    // device, or gets null.
    UPnPDevice* describe(const std::string& text, const char* location = "http://10.0.0.2:49000/desc.xml",
                         const char* host = "10.0.0.2")
    {
        std::string body = text;
        return UPnPParseDescription(&cp, &body[0], int(body.size()), location, ip(host), 1800, "10.0.0.1");
    }
};

// Puts base ahead of the device element and extra at the end of the service list. The AVTransport
// service carries one URL of each form: a path with a leading slash, a bare relative name and a
// complete URL.
std::string renderer_description(const std::string& base, const std::string& extra = "")
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion/>" + base +
           "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
           "<friendlyName>A &amp; B</friendlyName><UDN>uuid:r1</UDN><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
           "<SCPDURL>/avt.xml</SCPDURL><controlURL>ctl</controlURL><eventSubURL>http://10.0.0.2:1234/ev</eventSubURL>"
           "</service>"
           "<service><serviceType>urn:vendor:service:X:1</serviceType><SCPDURL>x.xml</SCPDURL>"
           "<controlURL>x</controlURL><eventSubURL>x</eventSubURL></service>" +
           extra + "</serviceList></device></root>";
}

TEST_F(TableFixture, DescriptionUrlsAndPruning)
{
    UPnPDevice* root = describe(renderer_description("<URLBase>http://10.0.0.2:49000/base</URLBase>"));
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->UDN, "r1");
    EXPECT_STREQ(root->friendlyName, "A & B");
    EXPECT_STREQ(root->localAddress, "10.0.0.1");
    // Parsing keeps services of unknown type; it is the separate pruning step that removes them.
    EXPECT_EQ(UPnPServiceCount(root), 2);
    UPnPPruneRendererServices(root);
    ASSERT_EQ(UPnPServiceCount(root), 1) << "the vendor service goes";
    UPnPService* avt = UPnPGetAVTransportService(root);
    ASSERT_NE(avt, nullptr);
    // URLs are appended to the base rather than resolved by the usual rules, under which a leading
    // slash would replace /base. Exactly one slash joins the parts, whether or not the URL brings
    // its own. The complete eventSubURL is kept untouched.
    EXPECT_STREQ(avt->SCPDURL, "http://10.0.0.2:49000/base/avt.xml");
    EXPECT_STREQ(avt->controlURL, "http://10.0.0.2:49000/base/ctl");
    EXPECT_STREQ(avt->eventSubURL, "http://10.0.0.2:1234/ev");
    UPnPDestroyDevice(root);

    root = describe(renderer_description(""));
    ASSERT_NE(root, nullptr);
    // With no URLBase the base is the location without its last segment, so /desc.xml gives way to
    // /ctl.
    EXPECT_STREQ(UPnPGetAVTransportService(root)->controlURL, "http://10.0.0.2:49000/ctl");
    UPnPDestroyDevice(root);
}

TEST_F(TableFixture, DescriptionsNamingOtherHostsOrWithoutDevice)
{
    // A URLBase on another host is not taken; a service URL on another
    // host drops that service.
    UPnPDevice* root = describe(renderer_description(
        "<URLBase>http://192.0.2.9/</URLBase>",
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
        "<SCPDURL>http://192.0.2.9/rc.xml</SCPDURL><controlURL>rc</controlURL><eventSubURL>rce</eventSubURL>"
        "</service>"));
    ASSERT_NE(root, nullptr);
    // The refused URLBase does not fail the description; the base falls back to the location, as
    // if the element were absent.
    EXPECT_STREQ(UPnPGetAVTransportService(root)->controlURL, "http://10.0.0.2:49000/ctl");
    // One foreign URL is enough to lose the service, although its control and event URLs are
    // relative and would resolve to the right host.
    EXPECT_EQ(UPnPGetRenderingControlService(root), nullptr);
    UPnPDestroyDevice(root);

    EXPECT_EQ(describe("<root><URLBase>http://10.0.0.2/</URLBase></root>"), nullptr);
    // The device has to be a direct child of root; one wrapped in another element is not searched
    // for.
    EXPECT_EQ(describe("<root><devices><device><UDN>uuid:xx</UDN></device></devices></root>"), nullptr);
    root = describe("<root><other/><device><UDN>uuid:abcdef</UDN><deviceList><device><deviceType>"
                    "urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><UDN>uuid:inner1</UDN></device>"
                    "</deviceList></device></root>");
    ASSERT_NE(root, nullptr) << "an element of another name before device is skipped";
    // The outer device has no renderer type, so the search goes on into the embedded ones. The
    // index counts renderers only, which makes the inner device number 0 and leaves nothing at 1.
    EXPECT_EQ(UPnPGetRendererDevice(root, 0), root->embedded);
    EXPECT_STREQ(UPnPGetRendererDevice(root, 0)->UDN, "inner1");
    EXPECT_EQ(UPnPGetRendererDevice(root, 1), nullptr);
    UPnPDestroyDevice(root);

    // Nesting is cut at a fixed depth instead of recursing without end.
    std::string deep = "<root><device><UDN>uuid:deep00</UDN>";
    for (int i = 0; i < 2000; i++)
        deep += "<deviceList><device><UDN>uuid:nested</UDN>";
    // Closes the elements in reverse order, so the document is well formed and only the depth
    // limit can shorten the result.
    for (int i = 0; i < 2000; i++)
        deep += "</device></deviceList>";
    deep += "</device></root>";
    root = describe(deep);
    ASSERT_NE(root, nullptr);
    int depth = 0;
    for (UPnPDevice* d = root; d; d = d->embedded)
        depth++;
    // The root is counted too, at depth 0, hence one more than the limit. The devices below the
    // cut are dropped without failing the parse.
    EXPECT_EQ(depth, UPNP_CP_MAX_DEPTH + 1);
    UPnPDestroyDevice(root);
}

// Builds a device by hand with heap strings, as the table's cleanup will release it. The reference
// count starts at 0 from calloc, and the device belongs to the table once UPnPDeviceTableSetDevice
// succeeds. Passing false for avt gives a renderer that listings must pass over.
UPnPDevice* bare_renderer(UPnPControlPoint* cp, const std::string& udn, bool avt = true)
{
    auto* d = static_cast<UPnPDevice*>(calloc(1, sizeof(UPnPDevice)));
    d->cp = cp;
    d->UDN = strdup(udn.c_str());
    d->deviceType = strdup(UPNP_RENDERER_TYPE);
    if (avt) {
        auto* s = static_cast<UPnPService*>(calloc(1, sizeof(UPnPService)));
        s->serviceType = strdup(UPNP_AVTRANSPORT_TYPE);
        s->device = d;
        d->services = s;
    }
    return d;
}

TEST_F(TableFixture, KeysAreWholeUdnsAndTheTableIsCapped)
{
    ASSERT_EQ(UPnPDeviceTableAdd(&cp, UPNP_KEY_UDN, "abcdef"), 0);
    ASSERT_EQ(UPnPDeviceTableAdd(&cp, UPNP_KEY_LOCATION, "http://10.0.0.2/d.xml"), 0);
    UPnPDevice* d = bare_renderer(&cp, "abcdef");
    ASSERT_EQ(UPnPDeviceTableSetDevice(&cp, UPNP_KEY_UDN, "abcdef", d), 0);
    EXPECT_EQ(UPnPDeviceTableSetDevice(&cp, UPNP_KEY_UDN, "abcdef", d), -1) << "an entry holds one device";
    UPnPDeviceTableSetValue(&cp, UPNP_KEY_UDN, "abcdef", "abcdef");
    // A shorter prefix, the empty key and a longer key must all miss, so a comparison limited to
    // either string's length would fail here.
    for (const char* key : {"abc", "", "abcdefg"})
        EXPECT_EQ(UPnPDeviceTableGetDevice(&cp, UPNP_KEY_UDN, key), nullptr) << "'" << key << "'";
    EXPECT_FALSE(UPnPDeviceTableHasKey(&cp, UPNP_KEY_UDN, "http://10.0.0.2/d.xml")) << "kinds are apart";
    UPnPDevice* found = cp_find_renderer(&cp, "abcdef");
    ASSERT_EQ(found, d);
    // One reference is the table's and one the finder's. The refused second
    // UPnPDeviceTableSetDevice added none.
    EXPECT_EQ(d->refs, 2);
    // Gives back only the finder's reference; the table still holds the device.
    UPnPRelease(found);
    EXPECT_EQ(cp_find_renderer(&cp, "abc"), nullptr);

    // Each key is named after the current count, which grows with every add, so the keys differ.
    // Two entries exist already, so the names run k2, k3 and so on, and k5 is there to be removed
    // below.
    while (UPnPDeviceTableCount(&cp) < UPNP_CP_MAX_ENTRIES)
        ASSERT_EQ(UPnPDeviceTableAdd(&cp, UPNP_KEY_UDN, ("k" + std::to_string(UPnPDeviceTableCount(&cp))).c_str()), 0);
    EXPECT_EQ(UPnPDeviceTableAdd(&cp, UPNP_KEY_UDN, "one-more"), -1);
    // Succeeds in a full table because it needs no new entry.
    EXPECT_EQ(UPnPDeviceTableAdd(&cp, UPNP_KEY_UDN, "abcdef"), 0) << "a key already there";
    UPnPDeviceTableRemove(&cp, UPNP_KEY_UDN, "k5");
    // The removal freed a place, so the key refused a moment ago now fits.
    EXPECT_EQ(UPnPDeviceTableAdd(&cp, UPNP_KEY_UDN, "one-more"), 0);
}

TEST_F(TableFixture, ListingStopsAtItsLimit)
{
    // 40 devices of which 39 qualify, so the limit of 32 and not the supply ends the listing.
    for (int i = 0; i < 40; i++) {
        std::string udn = "r" + std::to_string(i);
        UPnPDeviceTableAdd(&cp, UPNP_KEY_UDN, udn.c_str());
        UPnPDeviceTableSetDevice(&cp, UPNP_KEY_UDN, udn.c_str(), bare_renderer(&cp, udn, i != 39));
    }
    UPnPDevice* devices[UPNP_WEBAPI_MAX_RENDERERS];
    ASSERT_EQ(cp_list_renderers(&cp, devices, UPNP_WEBAPI_MAX_RENDERERS), 32);
    EXPECT_STREQ(devices[0]->UDN, "r38") << "newest first; r39 has no AVTransport";
    UPnPDevice* again[UPNP_WEBAPI_MAX_RENDERERS];
    // A lock still held after the first, cut-off listing would make this call hang instead of
    // returning.
    EXPECT_EQ(cp_list_renderers(&cp, again, 2), 2) << "the table lock was given back";
}

TEST(WebApiJson, ListsAndEscapes)
{
    // Empty pieces between commas are dropped, spaces around a piece are kept, and quotes and
    // backslashes are escaped. A null list counts as an empty one.
    struct Case {
        const char* list;
        const char* json;
    } cases[] = {
        {"", "[]"},
        {nullptr, "[]"},
        {"Play,Stop", "[\"Play\",\"Stop\"]"},
        {",,Play,,", "[\"Play\"]"},
        {" a ,b\"c\\", "[\" a \",\"b\\\"c\\\\\"]"},
    };
    for (const Case& c : cases) {
        char* json = cp_csv_to_json_array(c.list);
        EXPECT_STREQ(json, c.json) << (c.list ? c.list : "(null)");
        free(json);
    }
    text_buf b = TEXT_BUF_INIT;
    text_buf_json(&b, "tab\there\x01");
    char* text = text_buf_take(&b, nullptr);
    // Control characters take the four-digit form throughout; the tab gets no short escape.
    EXPECT_STREQ(text, "\"tab\\u0009here\\u0001\"");
    free(text);
}

// Bytes that are not UTF-8 become U+FFFD, one for each byte, as in the
// DIDL-Lite results, so a JSON reader takes the whole answer.
TEST(WebApiJson, BrokenUtf8IsReplaced)
{
    const std::string r = "\xEF\xBF\xBD";
    // The rejected inputs are a lone Latin-1 byte, a three-byte sequence cut after two, an
    // overlong slash, the surrogate U+D800, U+110000 just above the last code point, and stray
    // continuation bytes. Replacement goes by byte, not by sequence, so the cut one gives two
    // marks and the one that is too high four. Valid sequences of two and four bytes pass
    // unchanged.
    struct Case {
        std::string text;
        std::string json;
    } cases[] = {
        {"Caf\xe9.ts", "Caf" + r + ".ts"},
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xa5", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xa5"},
        {"cut \xe2\x82", "cut " + r + r},
        {"\xc0\xaf overlong", r + r + " overlong"},
        {"\xed\xa0\x80 surrogate", r + r + r + " surrogate"},
        {"\xf4\x90\x80\x80 too high", r + r + r + r + " too high"},
        {"\x80\xbf", r + r},
    };
    for (const Case& c : cases) {
        text_buf b = TEXT_BUF_INIT;
        text_buf_json(&b, c.text.c_str());
        char* text = text_buf_take(&b, nullptr);
        EXPECT_EQ(std::string(text), "\"" + c.json + "\"") << c.text;
        free(text);
    }
    // The content list of /getcontent goes through it.
    cd_item_t* root = cd_create_container(200, "Archive");
    // The underscore also ends the hex escape; a hex digit in its place would be read as part of
    // it.
    cd_add_item(root, cd_create_item(339, "x\xff_Nov14", "http://h/VGA.1.x%FF.ts"));
    text_buf b = TEXT_BUF_INIT;
    int count = 0;
    cd_items_to_json_buf(root, &b, &count);
    char* text = text_buf_take(&b, nullptr);
    EXPECT_NE(std::string(text).find("\"Title\":\"x" + r + "_Nov14\""), std::string::npos) << text;
    free(text);
    cd_free_items(root);
}

TEST(WebApiJson, ContentListGrowsPastItsOldArea)
{
    cd_item_t* root = cd_create_container(100, "Live");
    std::string title(100, 'x');
    // 90 titles of more than 100 characters make over 9000 bytes, well beyond the 4096 checked
    // below. The quote in each title makes escaping happen during the growth too.
    for (int i = 0; i < 90; i++)
        cd_add_item(root, cd_create_item(110 + i, (title + "\"" + std::to_string(i)).c_str(), "http://h/a?b=1&c=2"));
    text_buf b = TEXT_BUF_INIT;
    int count = 0;
    cd_items_to_json_buf(root, &b, &count);
    size_t length = 0;
    char* text = text_buf_take(&b, &length);
    EXPECT_EQ(count, 90);
    EXPECT_GT(length, 4096u);
    std::string json(text);
    // The text starts with the first child, not the container, and without an opening bracket: the
    // caller supplies what surrounds the list.
    EXPECT_EQ(json.substr(0, 12), "{\"Id\":\"110\",");
    // Finding the last item whole shows that nothing was cut. Its quote is escaped, while the
    // slashes and the ampersand of the URI are written plainly.
    EXPECT_NE(json.find("\"Title\":\"" + title + "\\\"89\",\"URI\":\"http://h/a?b=1&c=2\"}"), std::string::npos);
    free(text);
    cd_free_items(root);
}

TEST(Subscription, RenewalDelays)
{
    // Renewal comes at half the granted time: 1800 gives 900. Half of 1 or 0 would be no delay at
    // all, so the minimum applies. A number too large to hold is treated like infinite.
    struct Case {
        const char* timeout;
        int delay;
    } cases[] = {
        {"Second-1800", 900}, {"Second-180", 90},         {"Second-1", UPNP_CP_MIN_RENEWAL},
        {"Second-0", UPNP_CP_MIN_RENEWAL}, {"Second-infinite", UPNP_CP_INFINITE_RENEWAL},
        {"Second-99999999999999999999", UPNP_CP_INFINITE_RENEWAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UPnPRenewalDelay(c.timeout, int(strlen(c.timeout))), c.delay) << c.timeout;
    // A missing timeout is reported as -1, apart from any real delay.
    EXPECT_EQ(UPnPRenewalDelay(nullptr, 0), -1);
}

// By default the networks of the served interfaces; admin subnets narrow
// that, they never add to it.
TEST(WebApiAccess, ServedNetworksNarrowedByAdminSubnets)
{
    const uint32_t addresses[] = {ip("198.51.100.1"), ip("192.0.2.65")};
    const uint32_t masks[] = {htonl(0xffffff00u), htonl(0xffffffc0u)};
    upnp_web_networks_t networks = {addresses, masks, 2};
    ServerConfig open{}, narrowed{};
    narrowed.adminSubnetCount = 2;
    narrowed.adminNetwork[0] = ip("198.51.100.16");
    narrowed.adminMask[0] = htonl(0xfffffff0u);
    narrowed.adminNetwork[1] = ip("203.0.113.0");
    narrowed.adminMask[1] = htonl(0xffffff00u);
    struct Case {
        const char* peer;
        bool by_default;
        bool with_admin_subnets;
    } cases[] = {
        {"127.0.0.1", true, true},     {"127.8.9.10", true, true},     {"198.51.100.2", true, false},
        {"198.51.100.20", true, true}, {"192.0.2.100", true, false},   {"192.0.2.130", false, false},
        {"203.0.113.5", false, false}, {"198.51.101.2", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upnp_web_access_allowed(&open, &networks, ip(c.peer)) != 0, c.by_default) << c.peer;
        EXPECT_EQ(upnp_web_access_allowed(&narrowed, &networks, ip(c.peer)) != 0, c.with_admin_subnets) << c.peer;
    }
    EXPECT_FALSE(upnp_web_access_allowed(&open, nullptr, ip("198.51.100.2"))) << "no network served";
}

// An Origin on the device's own host, at any port; never another site.
TEST(WebApiAccess, OriginsOfTheDevicesOwnHost)
{
    const uint32_t addresses[] = {ip("198.51.100.1")};
    const uint32_t masks[] = {htonl(0xffffff00u)};
    upnp_web_networks_t networks = {addresses, masks, 1};
    struct Case {
        const char* origin;
        const char* host;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"http://198.51.100.1", "198.51.100.1:49200", "198.51.100.2", true},
        {"http://198.51.100.1:8080", "198.51.100.1:49200", "198.51.100.2", true},
        {"https://198.51.100.1", nullptr, "198.51.100.2", true},
        {"http://appliance.local", "appliance.local:49200", "198.51.100.2", true},
        {"HTTP://Appliance.Local:80", "appliance.local:49200", "198.51.100.2", true},
        {"http://127.0.0.1:3000", "127.0.0.1:49200", "127.0.0.1", true},
        {"http://localhost", "localhost:49200", "127.0.0.1", true},
        {"http://evil.example", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://198.51.100.2", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://198.51.100.10", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://localhost:3000", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://127.0.0.1", "198.51.100.1:49200", "198.51.100.2", false},
        {"null", "198.51.100.1:49200", "198.51.100.2", false},
        {"*", "198.51.100.1:49200", "198.51.100.2", false},
        {"ftp://198.51.100.1", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://198.51.100.1/path", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://198.51.100.1:80x", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://198.51.100.1.evil.example", "198.51.100.1:49200", "198.51.100.2", false},
        {"http://appliance.local.evil", "appliance.local:49200", "198.51.100.2", false},
        {"http://", "198.51.100.1:49200", "198.51.100.2", false},
    };
    for (const Case& c : cases) {
        int allowed = upnp_web_origin_allowed(c.origin, int(strlen(c.origin)), c.host,
                                              c.host ? int(strlen(c.host)) : 0, &networks, ip(c.peer));
        EXPECT_EQ(allowed != 0, c.allowed) << c.origin << " from " << c.peer;
    }
    std::string tooLong = "http://" + std::string(300, 'a');
    EXPECT_FALSE(upnp_web_origin_allowed(tooLong.c_str(), int(tooLong.size()), tooLong.c_str() + 7, 300, &networks,
                                         ip("198.51.100.2")));
}

} // namespace
