// The table-driven option parser: flags, refusals and their messages, the
// help lines, the use counter and level values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "UtilsCmdLine.h"

namespace {

// Runs the option parser on word lists against a table whose rows point at the variables declared
// here, then compares those variables, the recorded handler calls, the return code and the
// captured stderr. parse() builds argv and a fresh table on each call, but the variables keep
// their values between calls inside one test; the fixture resets them between tests. The later
// tests call print_options, option_count_check and parse_level_value directly, the last two with
// counters of their own.
int flag_value;
int int_value;
int64_t int64_value;
float float_value;
char* text_value;
std::vector<std::string> positionals;
std::vector<std::string> handled;
int positional_result;

// The return value comes from positional_result, so a test can make the parser see a refusal:
// PositionalWords sets it to -1 and expects parse_options to return -4.
int record_positional(const char* arg)
{
    positionals.push_back(arg);
    return positional_result;
}

// Row "q" has no OPT_HAS_ARG and its handler is called with a null argument, so the pointer is
// tested before it is appended; "(none)" in the record shows that case.
int plain_handler(const char* arg)
{
    handled.push_back(std::string("plain:") + (arg ? arg : "(none)"));
    return -7; // ignored without OPT_FUNC2
}

// Serves the OPT_FUNC2 row, where the result counts: -1 for "bad" makes parse_options return -3.
// The argument is appended without a null test because "h2" also has OPT_HAS_ARG.
int failing_handler(const char* name, const char* arg)
{
    handled.push_back(std::string(name) + ":" + arg);
    return std::string(arg) == "bad" ? -1 : 0;
}

int default_handler(const char* arg)
{
    handled.push_back("default");
    return 0;
}

// Value-initialising d leaves whatever is not set here zero or null. Handler rows pass a null
// target and have their function put into u afterwards.
OptionDef row(const char* name, int flags, void* target, const char* help, const char* argname)
{
    OptionDef d{};
    d.name = name;
    d.flags = flags;
    d.u.dst_ptr = target;
    d.help = help;
    d.argname = argname;
    return d;
}

std::vector<OptionDef> table(bool with_default)
{
    std::vector<OptionDef> t = {
        row("b", OPT_BOOL, &flag_value, "a flag", nullptr),
        row("i", OPT_HAS_ARG | OPT_INT, &int_value, "an int", "number"),
        row("l", OPT_HAS_ARG | OPT_INT64, &int64_value, "an int64", "big"),
        row("f", OPT_HAS_ARG | OPT_FLOAT, &float_value, "a float", "real"),
        row("s", OPT_HAS_ARG | OPT_STRING, &text_value, "a text", "text"),
        row("p", OPT_HAS_ARG, nullptr, "plain handler", "value"),
        row("q", 0, nullptr, "plain handler without argument", nullptr),
        row("h2", OPT_HAS_ARG | OPT_FUNC2, nullptr, "checked handler", "value"),
    };
    // These indexes follow the order of the rows above: 5 is "p", 6 is "q" and 7 is "h2". A row
    // inserted before them shifts the numbers, and the handlers would land in the wrong rows.
    t[5].u.func_arg = plain_handler;
    t[6].u.func_arg = plain_handler;
    t[7].u.func2_arg = failing_handler;
    if (with_default) {
        // Added on request only, because with this row present an unknown name no longer gives -2.
        t.push_back(row("default", 0, nullptr, "fallback", nullptr));
        t.back().u.func_arg = default_handler;
    }
    // A zeroed row, with its null name, closes the table. The parser and the help printer receive
    // just a pointer and no row count, so it has to stay last.
    t.push_back(OptionDef{});
    return t;
}

struct Result {
    int code;
    std::string err;
};

Result parse(std::vector<std::string> words, bool with_default = false, bool positional = true)
{
    // The program name comes first, as in a real argv, and it opens messages such as "prog:
    // missing argument for option '-i'". It is inserted before the pointers are collected, since
    // the insertion can move the strings.
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    auto t = table(with_default);
    testing::internal::CaptureStderr();
    int code = parse_options(int(argv.size()), argv.data(), t.data(),
                             positional ? record_positional : nullptr);
    return {code, testing::internal::GetCapturedStderr()};
}

class CmdLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        flag_value = int_value = 0;
        int64_value = 0;
        float_value = 0;
        positionals.clear();
        handled.clear();
        positional_result = 0;
    }
    void TearDown() override
    {
        // The parser leaves a heap text in text_value, which the test owns. Freeing null is
        // harmless for tests without "-s", and the reset to null keeps the next TearDown from
        // freeing the same text twice.
        free(text_value);
        text_value = nullptr;
    }
};

TEST_F(CmdLineTest, RefusalsReturnTheirCodeAndMessage)
{
    // The cases fail at different stages: name lookup gives -2, an argument missing at the end of
    // argv -1, number conversion -5, and a checked handler's refusal -3, reported with the same
    // text as an unknown option. The upper int64 bound prints as ...808 because
    // 9223372036854775807 has no exact double and rounds up to 2 to the 63rd.
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* message;
    } cases[] = {
        {{"-x"}, -2, "prog: unrecognized option '-x'\n"},
        {{"--b"}, -2, "prog: unrecognized option '--b'\n"},
        {{"-b", "-i"}, -1, "prog: missing argument for option '-i'\n"},
        {{"-i", "1.5"}, -5, "Expected int64 for i but found 1.5\n"},
        {{"-i", "12abc"}, -5, "Expected number for i but found: 12abc\n"},
        {{"-i", "3000000000"}, -5,
         "The value for i was 3000000000 which is not within -2147483648.000000 - 2147483647.000000\n"},
        {{"-l", "1e19"}, -5,
         "The value for l was 1e19 which is not within -9223372036854775808.000000 - "
         "9223372036854775808.000000\n"},
        {{"-h2", "bad"}, -3, "prog: unrecognized option '-h2'\n"},
    };
    for (const Case& c : cases) {
        Result r = parse(c.words);
        EXPECT_EQ(r.code, c.code) << c.words[0];
        EXPECT_EQ(r.err, c.message) << c.words[0];
    }
}

TEST_F(CmdLineTest, ValuesReachTheirTargets)
{
    // Integers may be written as "3e2", which gives 300, while "1.5" is refused for not being
    // whole. -9000000000 does not fit 32 bits, so it shows that the int64 target is written in
    // full, and also that an argument may begin with "-". The repeated "-s" keeps its last text.
    Result r = parse({"-b", "-i", "3e2", "-l", "-9000000000", "-f", "2.5", "-s", "one", "-s", "two",
                      "-p", "x", "-q", "-h2", "ok"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(flag_value, 1);
    EXPECT_EQ(int_value, 300);
    EXPECT_EQ(int64_value, -9000000000LL);
    EXPECT_FLOAT_EQ(float_value, 2.5f);
    EXPECT_STREQ(text_value, "two");
    EXPECT_EQ(handled, (std::vector<std::string>{"plain:x", "plain:(none)", "h2:ok"}));
}

TEST_F(CmdLineTest, PositionalWords)
{
    // A lone "-" is an ordinary word. The first "--" is swallowed and ends the options; the second
    // comes after it and so reaches the handler like the other words.
    Result r = parse({"a", "-", "-b", "--", "-i", "--", "c"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(flag_value, 1);
    EXPECT_EQ(int_value, 0) << "after -- an option word is positional";
    EXPECT_EQ(positionals, (std::vector<std::string>{"a", "-", "-i", "--", "c"}));

    positional_result = -1;
    EXPECT_EQ(parse({"a"}).code, -4);
    EXPECT_EQ(parse({"a", "-b"}, false, false).code, 0) << "ignored without a handler";
}

TEST_F(CmdLineTest, UnknownNamesGoToTheDefaultRow)
{
    // Although the table has a row "b", "--b" does not match it and goes to the default row, which
    // is why flag_value stays 0.
    Result r = parse({"--b", "-zz"}, true);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(handled, (std::vector<std::string>{"default", "default"}));
    EXPECT_EQ(flag_value, 0);
}

TEST_F(CmdLineTest, ExitFlagEndsTheProgram)
{
    std::vector<OptionDef> t = {row("h", OPT_EXIT, nullptr, "help", nullptr), OptionDef{}};
    t[0].u.func_arg = plain_handler;
    std::string w0 = "prog", w1 = "-h";
    char* argv[] = {&w0[0], &w1[0]};
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. What
    // plain_handler records there is lost with the child.
    EXPECT_EXIT(parse_options(2, argv, t.data(), nullptr), ::testing::ExitedWithCode(0), "");
}

TEST_F(CmdLineTest, HelpLinesFollowTheTableAndMask)
{
    auto t = table(false);
    testing::internal::CaptureStdout();
    // The two flag arguments are a mask and the value wanted under it: rows "b" and "q" lack
    // OPT_HAS_ARG and are left out. With 0 and 0, as in the last call of this test, a row passes
    // whatever its flags.
    print_options(t.data(), "Options:", OPT_HAS_ARG, OPT_HAS_ARG);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Options:\n"
                   "-i number           an int\n"
                   "-l big              an int64\n"
                   "-f real             a float\n"
                   "-s text             a text\n"
                   "-p value            plain handler\n"
                   "-h2 value           checked handler\n");

    testing::internal::CaptureStdout();
    print_options(t.data(), "None:", OPT_EXIT, OPT_EXIT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no header without a matching row";

    // Name and argument name together are cut to 63 characters, so 80 letters print as 63 and
    // "arg" disappears. The string has to outlive the table, because row() stores just the
    // pointer.
    std::string longname(80, 'n');
    std::vector<OptionDef> l = {row(longname.c_str(), OPT_HAS_ARG, nullptr, "long", "arg"), OptionDef{}};
    testing::internal::CaptureStdout();
    print_options(l.data(), "H", 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "H\n-" + std::string(63, 'n') + "  long\n");
}

TEST_F(CmdLineTest, UseCounter)
{
    int counter = 0;
    testing::internal::CaptureStderr();
    // The first call finds the counter below the maximum of 1 and counts the use; the second finds
    // the maximum reached, prints the message and returns 0.
    EXPECT_EQ(option_count_check(&counter, 1, "device config"), 1);
    EXPECT_EQ(option_count_check(&counter, 1, "device config"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Maximum 1 of device config can be specified\n");
}

// The position of a name is its level, so the order matters: "err" is 3 and "debug" is 7.
const char* const level_names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
const char level_choices[] =
    "verbose_level can have value 1...7 or emerg,alert,crit,err,warning,notice,info,debug\n";

TEST_F(CmdLineTest, LevelValues)
{
    // The upper bound 8 is exclusive, and a refused value stores 8 in the level instead of leaving
    // the old one. "error" is accepted for 3 although the table spells it "err", and text after a
    // slash is ignored. The overlong value gets its own message followed by the list of choices.
    struct Case {
        std::string value;
        int ok;
        unsigned level;
        std::string err;
    } cases[] = {
        {"debug", 1, 7, ""},
        {"7", 1, 7, ""},
        {"7/anything", 1, 7, ""},
        {"0", 1, 0, ""},
        {"error", 1, 3, ""},
        {"ERR", 0, 8, level_choices}, // names are matched as written
        {"8", 0, 8, level_choices},
        {"loud", 0, 8, level_choices},
        {std::string(130, 'd'), 0, 8,
         "Argument verbose_level has very long parameter '" + std::string(130, 'd') + "'\n" +
             level_choices},
    };
    for (const Case& c : cases) {
        // No case expects 5, so a level that was not written shows up as a failure. The counter
        // starts afresh too, since a third use would be refused.
        unsigned level = 5;
        int counter = 0;
        testing::internal::CaptureStderr();
        int ok = parse_level_value(c.value.c_str(), "verbose_level", &level, level_names, 0, 8,
                                   nullptr, nullptr, &counter);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.value;
        EXPECT_EQ(ok, c.ok) << c.value;
        EXPECT_EQ(level, c.level) << c.value;
    }
}

TEST_F(CmdLineTest, LevelGivenThreeTimesKeepsTheSecond)
{
    unsigned level = 5;
    int counter = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_level_value("3", "verbose_level", &level, level_names, 0, 8, nullptr, nullptr, &counter), 1);
    EXPECT_EQ(parse_level_value("info", "verbose_level", &level, level_names, 0, 8, nullptr, nullptr, &counter), 1);
    // The third use is refused before its value is stored, so the level stays at 6 from "info"; it
    // is not set to 8 as it is for a bad value.
    EXPECT_EQ(parse_level_value("1", "verbose_level", &level, level_names, 0, 8, nullptr, nullptr, &counter), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Maximum 2 of verbose_level can be specified\n");
    EXPECT_EQ(level, 6u);
}

TEST_F(CmdLineTest, LevelWithConflictingOption)
{
    unsigned level = 5;
    int counter = 0, conflicting = 1;
    testing::internal::CaptureStderr();
    // A non-zero conflicting counter refuses even the valid value "2", and the message names both
    // options.
    EXPECT_EQ(parse_level_value("2", "v", &level, level_names, 0, 8, &conflicting, "q", &counter), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Something one should be set: v or q\n");
}

} // namespace
