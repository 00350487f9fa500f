// The configuration-file reader: key-value files, positional records and
// list files, with every message the reader reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "test_support.h"

namespace {

// Writes small files into a temporary directory, reads them through the fixture tables, and
// compares the filled records and the messages gathered by collect(). Single lines go straight to
// config_read_fields, and list files to config_read_list, for which next_record supplies the
// target of a line. The message list is shared by the tests, so it is cleared before it is
// compared. Filled records are given back with config_release, using the table that filled them.
std::vector<std::string> messages;

void collect(int line, const char* message)
{
    messages.push_back(std::to_string(line) + ": " + message);
}

// Covers what the reader tolerates: keys in another case, blanks around keys and values, a CR
// before the line end, indented comments, and a last line without a line end. The numbers sit on
// the limits of their types. optionalText and optionalInt are left out, and the first pair ends in
// an empty field, so that defaults have to step in.
const char good_file[] =
    "# a comment\n"
    "\n"
    "   # an indented comment\n"
    "flag = Yes\n"
    "SMALL=-32768\n"
    "Number= 2147483647 \r\n"
    "big=-9223372036854775808\n"
    "ratio=1.25\n"
    "precise=1e-3\n"
    "text =  two words  \n"
    "tag=a\n"
    "tag= b\n"
    "pair= one, 1 ,\n"
    "pair=two,2,special\n"
    "handled=x\n"
    "repeat=1\n"
    "repeat=2";

class ConfigReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        // Array counts must start at 0, and TearDown releases the record even when nothing was
        // read into it, as in UnreadableFile, so its pointers have to be null.
        memset(&record, 0, sizeof(record));
    }
    void TearDown() override { config_release(&record, fixture_table, fixture_table_rows); }

    // Reuses one file name, so a later call replaces the content. It clears neither the record nor
    // the messages; a test that reads in a loop does that itself.
    int read(const std::string& content)
    {
        std::string path = dir.write("test.conf", content);
        return config_read_file(path.c_str(), &record, fixture_table, fixture_table_rows, collect);
    }

    mstest::TempDir dir;
    FixtureRecord record;
};

TEST_F(ConfigReaderTest, EveryTypeAndDefault)
{
    ASSERT_EQ(read(good_file), 0);
    // messages[0] is evaluated just when the check fails, and then the list is not empty.
    EXPECT_TRUE(messages.empty()) << messages[0];
    EXPECT_EQ(record.flag, 1);
    EXPECT_EQ(record.small, -32768);
    EXPECT_EQ(record.number, 2147483647);
    EXPECT_EQ(record.big, INT64_MIN);
    EXPECT_FLOAT_EQ(record.ratio, 1.25f);
    EXPECT_DOUBLE_EQ(record.precise, 0.001);
    EXPECT_STREQ(record.text, "two words");
    EXPECT_STREQ(record.optional_text, "fallback");
    EXPECT_EQ(record.optional_int, 42);
    ASSERT_EQ(record.tag_count, 2);
    EXPECT_STREQ(record.tags[0], "a");
    EXPECT_STREQ(record.tags[1], "b");
    ASSERT_EQ(record.pair_count, 2);
    EXPECT_STREQ(record.pairs[0].name, "one");
    EXPECT_EQ(record.pairs[0].number, 1);
    EXPECT_STREQ(record.pairs[0].kind, "plain");
    EXPECT_STREQ(record.pairs[1].kind, "special");
    EXPECT_EQ(record.handled, 1);
    EXPECT_EQ(record.repeat_uses, 2);
}

TEST_F(ConfigReaderTest, BooleanWords)
{
    const char* yes[] = {"1", "y", "YES", "On", "true"};
    const char* no[] = {"0", "N", "no", "OFF", "False"};
    for (int i = 0; i < 5; i++) {
        memset(&record, 0, sizeof(record));
        // number and text are mandatory, so they come along to keep the file complete.
        read(std::string("flag=") + yes[i] + "\nnumber=1\ntext=t\n");
        EXPECT_EQ(record.flag, 1) << yes[i];
        config_release(&record, fixture_table, fixture_table_rows);
        memset(&record, 0, sizeof(record));
        // A 7 that no boolean word yields proves that the reader writes the 0; after the memset
        // alone, an untouched field would look the same.
        record.flag = 7;
        read(std::string("flag=") + no[i] + "\nnumber=1\ntext=t\n");
        EXPECT_EQ(record.flag, 0) << no[i];
        config_release(&record, fixture_table, fixture_table_rows);
    }
}

TEST_F(ConfigReaderTest, FailuresAndTheirMessages)
{
    const std::string base = "flag=1\nnumber=1\ntext=t\n";
    struct Case {
        std::string content;
        std::string message;
    } cases[] = {
        {base + "small", "4: missing key/value delimiter"},
        {base + "colour=red", "4: unknown parameter: colour"},
        {base + "small=32768", "4: invalid value of type 'short' : 32768"},
        {base + "optionalInt=80x", "4: invalid value of type 'int' : 80x"},
        {base + "optionalInt=", "4: invalid value of type 'int' : "},
        {base + "optionalInt=2147483648", "4: invalid value of type 'int' : 2147483648"},
        {base + "big=9223372036854775808", "4: invalid value of type 'int64' : 9223372036854775808"},
        {base + "ratio=1.5x", "4: invalid value of type 'float' : 1.5x"},
        {base + "precise=e", "4: invalid value of type 'double' : e"},
        {"flag=maybe\n", "1: invalid value of type 'bool' : maybe"},
        {base + "handled=refuse", "4: invalid value of type 'handler' : refuse"},
        {base + "tag=1\ntag=2\ntag=3\nTag=4", "7: too many items in array: Tag"},
        {base + "repeat=1\nrepeat=2\nrepeat=3", "6: too many instances: repeat"},
        {base + "pair=only", "4: missing mandatory parameter at position 2"},
        {base + "pair=x,y", "4: invalid value of type 'int' : y"},
    };
    // One message per case means that reading ends at the bad line: "flag=maybe" does not also
    // report number and text as missing. Keys are quoted as the file spells them, hence "Tag". The
    // numeric cases 32768, 2147483648 and 9223372036854775808 are one past the largest value of
    // their types.
    for (const Case& c : cases) {
        messages.clear();
        // The release comes before the memset, which would otherwise wipe the pointers to the
        // texts of the previous case. In the first round it meets the record zeroed by SetUp.
        config_release(&record, fixture_table, fixture_table_rows);
        memset(&record, 0, sizeof(record));
        EXPECT_EQ(read(c.content), -1) << c.content;
        ASSERT_EQ(messages.size(), 1u) << c.content;
        EXPECT_EQ(messages[0], c.message);
    }
}

TEST_F(ConfigReaderTest, MissingMandatoryRowsAreAllReported)
{
    // The single parameter is valid, so the gaps are found at the end of the file and carry the
    // last line's number, 2, with the blank line counted. The check goes on after the first gap
    // and follows the table order.
    EXPECT_EQ(read("small=1\n\n"), -1);
    EXPECT_EQ(messages, (std::vector<std::string>{"2: missing mandatory parameter 'flag'",
                                                  "2: missing mandatory parameter 'number'",
                                                  "2: missing mandatory parameter 'text'"}));
}

TEST_F(ConfigReaderTest, RepeatedKeyGoesOnWithTheLastValue)
{
    // A repeated key is reported but is no failure: the result is 0 and the later value stays.
    EXPECT_EQ(read("flag=1\nnumber=1\ntext=first\nTEXT=second\n"), 0);
    EXPECT_EQ(messages, (std::vector<std::string>{"4: multiple definition: TEXT"}));
    EXPECT_STREQ(record.text, "second");
}

TEST_F(ConfigReaderTest, UnreadableFile)
{
    std::string path = dir.path() + "/absent.conf";
    EXPECT_EQ(config_read_file(path.c_str(), &record, fixture_table, fixture_table_rows, collect), -1);
    EXPECT_EQ(messages, (std::vector<std::string>{"0: failed to open file '" + path + "'"}));
    EXPECT_EQ(config_file_exists(path.c_str()), 0);
    EXPECT_EQ(config_file_exists(dir.write("present", "").c_str()), 1);
}

TEST(ConfigFieldsTest, PositionsCountEmptyFieldsAndIgnoreExtras)
{
    messages.clear();
    FixturePair pair{};
    // The 9 is the caller's line number, which turns up again in the messages. The fourth field
    // has no row and is ignored.
    EXPECT_EQ(config_read_fields(9, " name , 5 , kind , extra", &pair, fixture_pair_table,
                                 fixture_pair_rows, collect),
              0);
    EXPECT_STREQ(pair.name, "name");
    EXPECT_EQ(pair.number, 5);
    EXPECT_STREQ(pair.kind, "kind");
    config_release(&pair, fixture_pair_table, fixture_pair_rows);

    FixturePair shifted{};
    // The empty field before the comma still takes position 1, so 5 belongs to number and the
    // mandatory name is missing.
    EXPECT_EQ(config_read_fields(9, ",5", &shifted, fixture_pair_table, fixture_pair_rows, collect), -1);
    EXPECT_EQ(messages, (std::vector<std::string>{"9: missing mandatory parameter at position 1"}));
    config_release(&shifted, fixture_pair_table, fixture_pair_rows);
}

struct ListUser {
    std::vector<FixturePair> pairs;
    // Higher than the number of lines in the test files, so there is no limit unless a test lowers
    // it.
    size_t stop_after = 100;
};

// Hands out a pointer into the vector, which must stay valid while the reader fills the record;
// the tests reserve room for 10 so that push_back does not move the elements. Null tells the
// reader to stop.
void* next_record(void* user, const char* line)
{
    auto* u = static_cast<ListUser*>(user);
    if (u->pairs.size() >= u->stop_after)
        return nullptr;
    u->pairs.push_back(FixturePair{});
    return &u->pairs.back();
}

TEST(ConfigListTest, RecordsUntilTheFirstBadLine)
{
    mstest::TempDir dir;
    std::string path = dir.write("list", "# streams\nfirst,1\n\nsecond,2,extra\nthird\nfourth,4\n");
    ListUser user;
    user.pairs.reserve(10);
    messages.clear();
    EXPECT_EQ(config_read_list(path.c_str(), fixture_pair_table, fixture_pair_rows, next_record, &user,
                               collect),
              -1);
    ASSERT_EQ(user.pairs.size(), 3u) << "the bad line's record was handed out, then reading stopped";
    EXPECT_STREQ(user.pairs[0].name, "first");
    EXPECT_STREQ(user.pairs[0].kind, "plain");
    EXPECT_STREQ(user.pairs[1].kind, "extra");
    EXPECT_EQ(messages, (std::vector<std::string>{"5: missing mandatory parameter at position 2"}));
    for (auto& p : user.pairs)
        config_release(&p, fixture_pair_table, fixture_pair_rows);

    ListUser limited;
    limited.pairs.reserve(10);
    // The line "a,1" gets the one record allowed; "b,2" is well formed but gets null, and the
    // whole read returns -1.
    limited.stop_after = 1;
    std::string good = dir.write("good", "a,1\nb,2\n");
    EXPECT_EQ(config_read_list(good.c_str(), fixture_pair_table, fixture_pair_rows, next_record, &limited,
                               collect),
              -1)
        << "no record for a line stops the reading";
    for (auto& p : limited.pairs)
        config_release(&p, fixture_pair_table, fixture_pair_rows);

    messages.clear();
    ListUser none;
    // Returns -1 like config_read_file, which does report a file it cannot open; here the caller
    // has to tell the user.
    EXPECT_EQ(config_read_list((dir.path() + "/absent").c_str(), fixture_pair_table, fixture_pair_rows,
                               next_record, &none, collect),
              -1);
    EXPECT_TRUE(messages.empty()) << "a missing list file has no message";
}

} // namespace
