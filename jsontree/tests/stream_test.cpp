/*
 * Checks the reader, the writer and path queries against JSON text. readOne parses a string with a
 * new reader, write gives a tree's text and written chains the two, so one table of strings covers
 * both directions. Tests that feed several streams to one reader show that a failed or cut-off
 * read leaves nothing behind. cerr_capture keeps the reader's messages out of the test output and
 * lets them be compared.
 */
#include <jsontree/object_stream.h>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

using jsontree::object;
using jsontree::object_stream;

namespace {

// Redirects std::cerr into a string for the life of the guard.
class cerr_capture {
public:
    cerr_capture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
    // Runs before buf_ is destroyed, so std::cerr is never left pointing at a dead buffer.
    ~cerr_capture() { std::cerr.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    // Must stay declared before old_: members are initialised in this order, and the initialiser
    // of old_ already uses buf_.
    std::ostringstream buf_;
    std::streambuf* old_;
};

std::unique_ptr<object> readOne(std::string const& text)
{
    std::istringstream is(text);
    object_stream reader;
    return reader.read_object(is);
}

std::string write(object const& o)
{
    std::ostringstream os;
    os << o;
    return os.str();
}

std::string written(std::string const& text)
{
    auto o = readOne(text);
    return o ? write(*o) : std::string("<none>");
}

object arrayOf(std::vector<object> v)
{
    return object(v);
}

}  // namespace

TEST(Reader, DocumentsOneAfterAnotherFromOneStream)
{
    // Covers text before the first bracket, a blank between two documents, and no gap at all
    // between ] and {.
    std::istringstream is("xyz {\"a\":1} [2]{\"c\":\"d\"}");
    object_stream reader;

    auto first = reader.read_object(is);
    ASSERT_TRUE(first);
    EXPECT_EQ(object::Map, first->valueType());
    EXPECT_EQ(object(1LL), (*first)["a"]);
    EXPECT_EQ(1, (*first)["a"].value.which());
    // Left right after the closing brace.
    EXPECT_EQ(' ', is.peek());

    auto second = reader.read_object(is);
    ASSERT_TRUE(second);
    EXPECT_EQ(arrayOf({2}), *second);

    auto third = reader.read_object(is);
    ASSERT_TRUE(third);
    EXPECT_EQ("{\"c\":\"d\"}", write(*third));

    EXPECT_FALSE(reader.read_object(is));
}

TEST(Reader, ShapesOfInput)
{
    // Nulls vanish, booleans come back as 0 and 1, keys come out sorted, and a repeated key keeps
    // its last value whole: {"x":1} is replaced by [], not merged with it. -0.5E1 has an exponent,
    // so it is a double and prints as -5.000000.
    struct Case {
        char const* text;
        char const* expected;  // compact form, or <none> for an empty result
    } cases[] = {
        {"42", "<none>"},
        {"  \n\t ", "<none>"},
        {"", "<none>"},
        {"xyz \"quoted\" 7 [1]", "[1]"},  // text before the first bracket is skipped
        {"{\"a\":null,\"b\":[null,3]}", "{\"b\":[3]}"},
        {"[[1,2],[3]]", "[[1,2],[3]]"},
        {"{\"t\":true,\"f\":false}", "{\"f\":0,\"t\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"a\":{\"x\":1},\"a\":[]}", "{\"a\":[]}"},
        {"{\"a\":1, /* block */ \"b\":2 // line\n}", "{\"a\":1,\"b\":2}"},
        {"[-12,5,1e3,5.0,-0.5E1]", "[-12,5,1000.000000,5.000000,-5.000000]"},
        {"{\"k\":{\"m\":[{},[]]},\"z\":\"\"}", "{\"k\":{\"m\":[{},[]]},\"z\":\"\"}"},
        {"[\"\\u00e9\\n\\\"\"]", "[\"\xc3\xa9\\n\\\"\"]"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, written(c.text)) << c.text;

    // Looks at the stored alternative itself: 5 is a long long (1), 5.0 a double (4), and 1e3
    // equals 1000.0 only as a double.
    auto nums = readOne("[5, 5.0, -12, 1e3]");
    ASSERT_TRUE(nums);
    EXPECT_EQ(1, (*nums)[0u].value.which());
    EXPECT_EQ(4, (*nums)[1u].value.which());
    EXPECT_EQ(object(-12LL), (*nums)[2u]);
    EXPECT_EQ(object(1000.0), (*nums)[3u]);
}

TEST(Reader, SyntaxErrorPrintsStatusThenThrows)
{
    char const* bad[] = {
        "{\"a\":1,}",            // comma after the last member
        "{\"a\":1 x}",           // letter instead of a comma
        "[\"\xff\xfe\"]",        // not UTF-8
        "[1] ",                  // fine: shown for contrast below
    };
    for (int i = 0; i < 3; ++i) {
        cerr_capture cap;
        try {
            readOne(bad[i]);
            ADD_FAILURE() << "no error for " << bad[i];
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ("parsing error", e.what());
        }
        // "parse error" is yajl's status text, printed to std::cerr; "parsing error" is the text
        // of the exception.
        EXPECT_EQ("parse error\n", cap.text()) << bad[i];
    }
    cerr_capture cap;
    EXPECT_TRUE(readOne(bad[3]));
    EXPECT_EQ("", cap.text());
}

TEST(Reader, CutOffDocumentLeavesNothingForTheNextRead)
{
    object_stream reader;
    // The length keeps the two brackets after the NUL: the reader must stop before them and so see
    // an unfinished document.
    std::string const withNul("{\"a\":[1\0]}", 10);  // NUL ends the input
    for (std::string const& text : {std::string("{\"a\":[1,{\"b\":"), std::string("[[["), withNul}) {
        std::istringstream is(text);
        EXPECT_FALSE(reader.read_object(is)) << text;

        // The same reader again: an open container or key kept from the cut-off text would show up
        // around this document.
        std::istringstream next("{\"c\":3}");
        auto doc = reader.read_object(next);
        ASSERT_TRUE(doc);
        EXPECT_EQ("{\"c\":3}", write(*doc));
    }
}

TEST(Reader, NumberThatDoesNotConvertCrossesTheParserAsItself)
{
    object_stream reader;
    // The first is above the long long range, the second one below its minimum, the third beyond
    // double. bad_lexical_cast is not a runtime_error, so it cannot be mistaken for the reader's
    // own "parsing error".
    for (char const* text : {"[99999999999999999999]", "{\"a\":[1,-9223372036854775809]}", "[1e999]"}) {
        std::istringstream is(text);
        EXPECT_THROW(reader.read_object(is), boost::bad_lexical_cast) << text;

        // The reader is left clean and reads on.
        std::istringstream next("[9223372036854775807]");
        auto doc = reader.read_object(next);
        ASSERT_TRUE(doc);
        EXPECT_EQ(object(9223372036854775807LL), (*doc)[0u]);
    }
}

TEST(Reader, NestingIsLimited)
{
    object_stream reader;
    std::size_t const limit = object_stream::max_depth;
    ASSERT_EQ(512u, limit);

    std::istringstream ok(std::string(limit, '[') + std::string(limit, ']'));
    auto doc = reader.read_object(ok);
    ASSERT_TRUE(doc);
    object const* o = doc.get();
    // 511 steps lead from the outermost of the 512 arrays to the innermost.
    for (std::size_t i = 1; i < limit; ++i)
        o = &o->elements.at(0);
    EXPECT_TRUE(o->elements.empty());

    // One level too many, and a depth far beyond it; both stop at the 513th bracket, with the rest
    // left unread.
    for (std::size_t depth : {limit + 1, std::size_t(200000)}) {
        std::istringstream deep(std::string(depth, '[') + std::string(depth, ']'));
        cerr_capture cap;
        try {
            reader.read_object(deep);
            ADD_FAILURE() << "depth " << depth << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ("parsing error", e.what());
        }
        EXPECT_NE("", cap.text());
    }

    std::string mixed;
    // The <= makes 513 maps, one more than allowed, so the throw comes before the 1 is read.
    for (std::size_t i = 0; i <= limit; ++i)
        mixed += "{\"k\":";
    std::istringstream deepMap(mixed + "1");
    cerr_capture cap;
    EXPECT_THROW(reader.read_object(deepMap), std::runtime_error);
}

TEST(Writer, CompactOutput)
{
    object o;
    o["b"] = arrayOf({1, "x"});
    o["a"] = true;
    EXPECT_EQ("{\"a\":true,\"b\":[1,\"x\"]}", write(o));

    object esc;
    esc["say \"hi\""] = "C:\\dir";
    // Eight bytes, the last a NUL, which is kept only because the length is given.
    esc["ctl"] = std::string("\n\t\x01\x1f\b\f\r\0", 8);
    esc["utf8"] = "\xc3\xa9\x7f";
    EXPECT_EQ("{\"ctl\":\"\\n\\t\\u0001\\u001f\\b\\f\\r\\u0000\","
              "\"say \\\"hi\\\"\":\"C:\\\\dir\","
              "\"utf8\":\"\xc3\xa9\x7f\"}",
              write(esc));

    EXPECT_EQ("{}", write(object()));
    EXPECT_EQ("[]", write(arrayOf({})));
    EXPECT_EQ("[[],{}]", write(arrayOf({arrayOf({}), object()})));

    // What the writer produces reads back as the same tree.
    object round;
    // Integers and strings only: a bool would read back as the integer 1 or 0 and compare unequal,
    // and a null element would be dropped.
    round["n"] = -7;
    round["s"] = esc;
    round["l"] = arrayOf({arrayOf({1}), "q"});
    auto back = readOne(write(round));
    ASSERT_TRUE(back);
    EXPECT_EQ(round, *back);
}

TEST(Writer, NumbersChangeTheStreamFlags)
{
    std::ostringstream os;
    os << object(2.5);
    EXPECT_EQ("2.500000", os.str());
    EXPECT_TRUE(os.flags() & std::ios_base::fixed);
    EXPECT_TRUE(os.flags() & std::ios_base::boolalpha);
    EXPECT_FALSE(os.flags() & std::ios_base::scientific);

    struct Case {
        object obj;
        char const* text;
    } cases[] = {
        {object(0.5), "0.500000"},
        {object(1e-7), "0.000000"},
        {object(1.0 / 0.0), "inf"},
        {object(false), "false"},
        {object(-9223372036854775807LL - 1), "-9223372036854775808"},
        {object(255), "255"},
    };
    for (auto const& c : cases) {
        std::ostringstream s;
        // Left to these flags, 255 would print as ff and 0.5 as 5.000000e-01.
        s << std::scientific << std::hex << std::showpos;
        s.unsetf(std::ios_base::showpos);
        s << c.obj;
        EXPECT_EQ(c.text, s.str());
    }

    object intAlt(0);
    intAlt.value = 42;
    EXPECT_EQ("42", write(intAlt));

    std::ostringstream prec;
    prec.precision(2);
    prec << object(3.14159);
    EXPECT_EQ("3.14", prec.str());
}

TEST(Query, Paths)
{
    auto doc = readOne("{\"a\":{\"b\":[10,11,[20,21,22]]},\"list\":[{\"name\":\"n0\"}],\"\":{\"x\":1}}");
    ASSERT_TRUE(doc);
    object& d = *doc;

    // A dot or an opening bracket ends a segment: a.b[2][0] gives a, b, [2], [0]. Extra dots are
    // skipped, and brackets are stripped from an index wherever they stand, so [2]] is index 2.
    // The sign in [+1] is accepted by lexical_cast.
    struct Case {
        char const* path;
        char const* expected;
    } cases[] = {
        {"a.b[1]", "11"},
        {"a.b[2][0]", "20"},
        {"a.b.[2]", "[20,21,22]"},
        {"a.b[+1]", "11"},
        {"list[0].name", "\"n0\""},
        {"a..b[0]", "10"},
        {".a.b[0]", "10"},
        {"a.b[0].", "10"},
        {"...", "{\"x\":1}"},  // only dots: the empty key
        {"a.b[2]]", "[20,21,22]"},
    };
    for (auto const& c : cases) {
        auto r = d.query(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(c.expected, write(*r)) << c.path;
    }

    object before = d;
    auto all = d.query("");
    EXPECT_EQ(before, *all);
    EXPECT_NE(all.get(), &d);

    // The result is a copy.
    auto b = d.query("a.b");
    b->addToArray(1);
    EXPECT_EQ(3u, d["a"]["b"].size());
}

TEST(Query, InsertsMissingKeysAndReportsBadSegments)
{
    object o;
    o["a"] = object();
    o["arr"] = arrayOf({1, 2});
    o["v"] = 5;

    auto r = o.query("a.b");
    EXPECT_EQ(object(), *r);
    EXPECT_TRUE(o["a"].hasKey("b"));

    // Makes sure that it throws, as the try below would pass silently if it did not.
    EXPECT_THROW(o.query("[1]"), std::runtime_error);
    try {
        o.query("[1]");
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("Wrong type", e.what());
    }
    try {
        o.query("v.x");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("wrong type", e.what());
    }
    // No digits, trailing text, or a number above the unsigned range: none of these converts.
    for (char const* path : {"arr[x]", "arr[]", "arr[1x]", "arr[99999999999]"})
        EXPECT_THROW(o.query(path), boost::bad_lexical_cast) << path;
    // -1 does convert: lexical_cast wraps it to the largest unsigned value, which is then out of
    // range.
    for (char const* path : {"arr[2]", "arr[-1]"})
        EXPECT_THROW(o.query(path), std::out_of_range) << path;

    // A query that fails part-way keeps what it inserted.
    EXPECT_THROW(o.query("new.deeper[0]"), std::runtime_error);
    EXPECT_TRUE(o["new"].hasKey("deeper"));
}
