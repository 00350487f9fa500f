/*
 * Tests resolution parsing and formatting, the capability tables chosen by product id, and the
 * reading of that id from a VERSIONS file. FixedDevice supplies an id directly, so the capability
 * tests need no file, while VersionsRoot builds a temporary directory tree for the DeviceInfo
 * tests. Most tests walk a table of cases and use SCOPED_TRACE to name the failing one. Expected
 * exceptions are caught by hand where their fields or message also have to be compared.
 */
#include <morcaps/platform.h>

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using morcaps::Capabilities;
using morcaps::CapabilityValue;
using morcaps::Resolution;

namespace {

const std::string &CAPTURE = Capabilities::CAPTURE_MAXIMUM_RESOLUTION;
const std::string &DISPLAY = Capabilities::DISPLAY_MAXIMUM_RESOLUTION;
const std::string &ENCODER = Capabilities::ENCODER_MAXIMUM_RESOLUTION;

// The capture template with %1% replaced by DCI_4K, shared by the cases that exceed that limit.
const char CAPTURE_4K_MESSAGE[] = "Unsupported input resolution: maximum capture resolution is 4096x2160.";

// Reports whatever product id the test gives it, so a test can pick a platform without touching
// the file system.
struct FixedDevice : morcaps::IDeviceInfo {
    explicit FixedDevice(int id) : id(id) {}
    int productId() const override { return id; }
    int id;
};

std::string text(const Resolution &r)
{
    std::ostringstream os;
    os << r;
    return os.str();
}

// boost::get by reference throws if the value holds another type, so this also proves that the
// capability returned a Resolution and not its text.
std::string text(const CapabilityValue &v)
{
    return text(boost::get<Resolution>(v));
}

// A private root holding etc/VERSIONS.
class VersionsRoot {
public:
    // Creates the directories but not the file itself, which lets a test see what happens before
    // write() is called.
    VersionsRoot()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/morcaps-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        mkdir((root_ + "/etc").c_str(), 0755);
    }
    ~VersionsRoot()
    {
        // rmdir removes only empty directories, so the order is file, etc, then root. If the file
        // was never written, unlink just fails and the rest still works.
        unlink(path().c_str());
        rmdir((root_ + "/etc").c_str());
        rmdir(root_.c_str());
    }
    std::string path() const { return root_ + "/etc/VERSIONS"; }
    const std::string &root() const { return root_; }
    // Truncation lets one root serve several contents in turn. The temporary stream is closed at
    // the end of the statement, so the text is on disk before DeviceInfo reads it.
    void write(const std::string &content) const { std::ofstream(path(), std::ios::trunc) << content; }

private:
    std::string root_;
};

} // namespace

TEST(Resolution, TextFormAndConstants)
{
    EXPECT_EQ(text(Resolution{1920, 1080}), "1920x1080");
    EXPECT_EQ(text(Resolution{-1, -1}), "-1x-1");
    EXPECT_EQ(text(morcaps::DCI_4K), "4096x2160");
    EXPECT_EQ(text(morcaps::QSXGA), "2560x2048");
    EXPECT_EQ(text(morcaps::WUXGA), "1920x1200");
}

TEST(Resolution, StreamReadDelimiter)
{
    Resolution r;
    std::istringstream ok("  640 x 480");   // the stream skips blanks by default
    ok >> r;
    EXPECT_TRUE(ok);
    EXPECT_EQ(text(r), "640x480");

    // A wrong or absent delimiter throws from the operator itself instead of only setting the fail
    // bit. For "640X480" the width is read and then X is refused; for "abc" the width already
    // fails, so the delimiter read fails as well and ends in the same exception.
    for (const char *bad : {"640X480", "640", "", "abc"}) {
        std::istringstream in(bad);
        try {
            in >> r;
            // Reached only when nothing was thrown; without it a missing exception would let the
            // test pass.
            ADD_FAILURE() << "no failure for '" << bad << "'";
        } catch (const std::ios_base::failure &e) {
            EXPECT_NE(std::string(e.what()).find("Invalid delimiter for Resolution. Should be 'x'"), std::string::npos);
            EXPECT_EQ(e.code(), std::make_error_code(std::io_errc::stream));
        }
    }

    // Once the delimiter is accepted, a missing height is an ordinary stream failure: the fail bit
    // is set and nothing is thrown.
    std::istringstream noHeight("640x");
    noHeight >> r;
    EXPECT_TRUE(noHeight.fail());
}

TEST(Resolution, ReadingValues)
{
    // Text must be consumed whole with no blanks, though signs are accepted, so "+5x-7" reads as
    // 5x-7. A number or bool held in the variant goes through its text form too: 1920 becomes
    // "1920", which has no delimiter and is refused. Numbers too large for a dimension fail as
    // well.
    struct Case {
        CapabilityValue value;
        bool ok;
        const char *expected;
    } cases[] = {
        {Resolution{3840, 2160}, true, "3840x2160"},
        {std::string("3840x2160"), true, "3840x2160"},
        {std::string("+5x-7"), true, "5x-7"},
        {std::string("3840 x 2160"), false, ""},
        {std::string("3840x2160 "), false, ""},
        {std::string(" 3840x2160"), false, ""},
        {std::string("3840x 2160"), false, ""},
        {std::string("3840X2160"), false, ""},
        {std::string("3840x"), false, ""},
        {std::string("3840"), false, ""},
        {std::string(""), false, ""},
        {std::string("99999999999x1"), false, ""},
        {std::string("1x99999999999"), false, ""},
        {1920, false, ""},
        {true, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(boost::lexical_cast<std::string>(c.value));
        if (c.ok)
            EXPECT_EQ(text(morcaps::readResolution(c.value)), c.expected);
        else
            EXPECT_THROW(morcaps::readResolution(c.value), boost::bad_lexical_cast);
    }
}

TEST(Format, AnyArgsFormat)
{
    // The surplus argument is dropped because any_args_format masks that one error. Too few
    // arguments still throw when the string is produced, and a malformed template throws while it
    // is being parsed.
    EXPECT_EQ((morcaps::any_args_format("max %1%.") % "a" % "b").str(), "max a.");
    EXPECT_THROW((morcaps::any_args_format("%1% %2%") % "a").str(), boost::io::too_few_args);
    EXPECT_THROW(morcaps::any_args_format("%1"), boost::io::bad_format_string);
}

TEST(Capabilities, NoTableAnswersNotFound)
{
    // For ids without a table, names() is empty, tryCheck returns false, and get and check throw
    // NotFound with the requested name. The value -1 matters because DeviceInfo reports it when
    // there is no VERSIONS file.
    for (int id : {-1, 15, 0, 45}) {
        SCOPED_TRACE(id);
        // The device is a temporary that is gone after this statement, so the calls below work
        // only if Capabilities takes what it needs during construction.
        Capabilities caps{FixedDevice(id)};
        EXPECT_TRUE(caps.names().empty());
        EXPECT_FALSE(caps.tryCheck(CAPTURE, Resolution{1, 1}));
        try {
            caps.get(CAPTURE);
            ADD_FAILURE() << "get did not throw";
        } catch (const Capabilities::NotFound &e) {
            EXPECT_EQ(e.name, CAPTURE);
            EXPECT_STREQ(e.what(), "Capability not found");
        }
        try {
            caps.check(DISPLAY, Resolution{1, 1});
            ADD_FAILURE() << "check did not throw";
        } catch (const Capabilities::NotFound &e) {
            EXPECT_EQ(e.name, DISPLAY);
        }
    }
}

TEST(Capabilities, PlatformTables)
{
    // The names are compared as vectors, so order counts: product 44 lists the encoder before the
    // display, the others are sorted by id.
    struct Case {
        int productId;
        std::vector<std::string> names;
        const char *capture, *display, *encoder;
    } cases[] = {
        {14, {CAPTURE, DISPLAY, ENCODER}, "4096x2160", "4096x2160", "4096x2160"},
        {25, {CAPTURE, DISPLAY, ENCODER}, "4096x2160", "4096x2160", "4096x2160"},
        {26, {CAPTURE, DISPLAY, ENCODER}, "4096x2160", "4096x2160", "4096x2160"},
        {30, {CAPTURE, DISPLAY, ENCODER}, "4096x2160", "4096x2160", "4096x2160"},
        {37, {CAPTURE, DISPLAY, ENCODER}, "4096x2160", "4096x2160", "4096x2160"},
        {44, {CAPTURE, ENCODER, DISPLAY}, "1920x1200", "1920x1200", "2560x2048"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.productId);
        Capabilities caps{FixedDevice(c.productId)};
        EXPECT_EQ(caps.names(), c.names);
        EXPECT_EQ(text(caps.get(CAPTURE)), c.capture);
        EXPECT_EQ(text(caps.get(DISPLAY)), c.display);
        EXPECT_EQ(text(caps.get(ENCODER)), c.encoder);
        // ids match byte for byte only
        EXPECT_THROW(caps.get("capture.maximum-resolution "), Capabilities::NotFound);
        EXPECT_THROW(caps.get("Capture.maximum-resolution"), Capabilities::NotFound);
        EXPECT_THROW(caps.get(""), Capabilities::NotFound);
    }
}

TEST(Capabilities, CheckAgainstMaximum)
{
    // The cases sit on and just past each limit, one side at a time: 4096x2160 passes, while
    // 4097x2160 and 4096x2161 fail. 8192x100 shows that a small height does not make up for a
    // large width, and zero or negative sizes pass because only the maximum is tested.
    struct Case {
        int productId;
        // A reference is enough here, since the rows name the file-level ids, which outlive the
        // table.
        const std::string &name;
        CapabilityValue value;
        const char *message;   // nullptr: passes
        // Compared with the exception's allowedValue; ignored when message is null.
        const char *allowed;
    } cases[] = {
        {14, CAPTURE, Resolution{4096, 2160}, nullptr, ""},
        {14, CAPTURE, Resolution{4097, 2160}, CAPTURE_4K_MESSAGE, "4096x2160"},
        {14, CAPTURE, Resolution{4096, 2161}, CAPTURE_4K_MESSAGE, "4096x2160"},
        {14, CAPTURE, std::string("3840x2160"), nullptr, ""},
        {14, CAPTURE, std::string("-1x-1"), nullptr, ""},
        {14, DISPLAY, std::string("0x0"), nullptr, ""},
        {14, DISPLAY, Resolution{8192, 100}, "Maximum display resolution is 4096x2160.", "4096x2160"},
        {14, ENCODER, Resolution{100, 4320}, "Maximum encoding resolution is 4096x2160.", "4096x2160"},
        {37, CAPTURE, Resolution{4097, 1}, CAPTURE_4K_MESSAGE, "4096x2160"},
        {37, ENCODER, std::string("4096x2160"), nullptr, ""},
        {44, ENCODER, std::string("2560x2048"), nullptr, ""},
        {44, CAPTURE, std::string("2560x2048"),
         "Unsupported input resolution: maximum capture resolution is 1920x1200.", "1920x1200"},
        {44, DISPLAY, Resolution{1920, 1201}, "Maximum display resolution is 1920x1200.", "1920x1200"},
        {44, ENCODER, Resolution{2561, 2048}, "Maximum encoding resolution is 2560x2048.", "2560x2048"},
        {44, DISPLAY, Resolution{-1, -1}, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.productId) + " " + c.name + " " + boost::lexical_cast<std::string>(c.value));
        Capabilities caps{FixedDevice(c.productId)};
        // tryCheck has to agree with check: true exactly for the rows where check does not throw.
        EXPECT_EQ(caps.tryCheck(c.name, c.value), c.message == nullptr);
        if (!c.message) {
            EXPECT_NO_THROW(caps.check(c.name, c.value));
            continue;
        }
        try {
            caps.check(c.name, c.value);
            ADD_FAILURE() << "check passed";
        } catch (const Capabilities::NotSupported &e) {
            EXPECT_EQ(e.name, c.name);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(text(e.allowedValue), c.allowed);
        }
    }
}

TEST(Capabilities, InvalidDataAndLookupOrder)
{
    // Wrong types and badly formed text must look the same to callers: InvalidData from check,
    // false from tryCheck, for each tested product and id.
    const CapabilityValue badValues[] = {1920, true, false, std::string("3840 x 2160"),
                                         std::string("3840x2160 "), std::string("3840X2160")};
    for (int productId : {14, 37, 44}) {
        Capabilities caps{FixedDevice(productId)};
        for (const auto &name : {CAPTURE, DISPLAY, ENCODER}) {
            for (const auto &value : badValues) {
                SCOPED_TRACE(std::to_string(productId) + " " + name + " " + boost::lexical_cast<std::string>(value));
                EXPECT_FALSE(caps.tryCheck(name, value));
                try {
                    caps.check(name, value);
                    ADD_FAILURE() << "check passed";
                } catch (const Capabilities::InvalidData &e) {
                    EXPECT_EQ(e.name, name);
                    EXPECT_STREQ(e.what(), "Invalid data");
                }
            }
        }
        // unknown name with a bad value: the name is looked up first
        try {
            caps.check("no.such", 1920);
            ADD_FAILURE() << "check passed";
        } catch (const Capabilities::NotFound &e) {
            EXPECT_EQ(e.name, "no.such");
        }
        EXPECT_FALSE(caps.tryCheck("no.such", Resolution{1, 1}));
    }
}

TEST(Capabilities, MaximumSupportedResolutionObject)
{
    // Uses the capability object without a platform class around it, so unreadable text surfaces
    // as bad_lexical_cast and not InvalidData. For 11x1 against 10x20 the width alone is over, and
    // the message comes from the template passed in here.
    morcaps::MaximumSupportedResolution cap("x.max", Resolution{10, 20}, "at most %1%");
    EXPECT_EQ(cap.id(), "x.max");
    EXPECT_EQ(text(cap.allowedValue()), "10x20");
    EXPECT_NO_THROW(cap.check(Resolution{10, 20}));
    EXPECT_THROW(cap.check(std::string("10 x 20")), boost::bad_lexical_cast);
    try {
        cap.check(std::string("11x1"));
        ADD_FAILURE() << "check passed";
    } catch (const Capabilities::NotSupported &e) {
        EXPECT_EQ(e.name, "x.max");
        EXPECT_STREQ(e.what(), "at most 10x20");
    }
}

TEST(DeviceInfo, VersionsFile)
{
    // The first matching line wins, so 44 is taken and the later 14 ignored. Text before DEVICEID
    // or after the closing quote, doubled quotes, a carriage return, a blank before the number and
    // a missing final newline are all tolerated. "DEVICE ID" does not match, so the search goes on
    // to the next line.
    struct Case {
        const char *content;
        int productId;
    } cases[] = {
        {"DEVICEID=\"37\"\n", 37},
        {"NAME=\"box\"\nDEVICEID=\"44\"\nDEVICEID=\"14\"\n", 44},
        {"DEVICEID=\"37\" # comment\n", 37},
        {"DEVICEID=\"\"37\"\"\n", 37},
        {"DEVICEID=\"30\"\r\n", 30},
        {"X_DEVICEID=\" 26\"", 26},
        {"DEVICEID=\"-1\"\n", -1},
        {"DEVICE ID=\"1\"\nDEVICEID=\"25\"\n", 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        VersionsRoot root;
        root.write(c.content);
        EXPECT_EQ(morcaps::DeviceInfo(root.root()).productId(), c.productId);
    }

    // Joins both halves: the id read from the file must select the table whose names come in the
    // order capture, encoder, display.
    VersionsRoot root;
    root.write("DEVICEID=\"44\"\n");
    EXPECT_EQ(Capabilities(morcaps::DeviceInfo(root.root())).names(),
              (std::vector<std::string>{CAPTURE, ENCODER, DISPLAY}));
}

TEST(DeviceInfo, MissingOrBadFile)
{
    VersionsRoot root;
    // A missing file is not an error and gives -1, whereas a file that exists but holds no usable
    // id throws, as the cases below show.
    EXPECT_EQ(morcaps::DeviceInfo(root.root()).productId(), -1);   // no file
    EXPECT_EQ(morcaps::DeviceInfo(root.root() + "/none").productId(), -1);

    // With no line of the expected form, the result is out_of_range: here the quotes are missing,
    // next there is a blank before the equals sign, then the file is empty.
    root.write("DEVICEID=37\n");
    EXPECT_THROW(morcaps::DeviceInfo{root.root()}, std::out_of_range);
    root.write("NAME=\"box\"\nDEVICEID =\"37\"\n");
    EXPECT_THROW(morcaps::DeviceInfo{root.root()}, std::out_of_range);
    root.write("");
    EXPECT_THROW(morcaps::DeviceInfo{root.root()}, std::out_of_range);
    // The line matches now, but its content is not a number, which gives invalid_argument. A
    // number too large for int gives out_of_range again, so that type alone does not tell a
    // missing entry from an oversized one.
    root.write("DEVICEID=\"\"\n");
    EXPECT_THROW(morcaps::DeviceInfo{root.root()}, std::invalid_argument);
    root.write("DEVICEID=\"abc\"\n");
    EXPECT_THROW(morcaps::DeviceInfo{root.root()}, std::invalid_argument);
    root.write("DEVICEID=\"99999999999\"\n");
    EXPECT_THROW(morcaps::DeviceInfo{root.root()}, std::out_of_range);
}
