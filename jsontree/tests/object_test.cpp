/*
 * Checks the object tree by itself: construction, comparison, lookup, iteration and assignment.
 * arrayOf builds the array values, and expectThrowText checks an exception's type and exact text.
 * The tests share no state; several look at an object again after a failed call, or after its copy
 * was changed, to show that it is still the same.
 */
#include <jsontree/object.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using jsontree::object;

namespace {

// E cannot be deduced and has to be named at the call. An exception of another type is not caught
// here and fails the test through gtest.
template <typename E>
void expectThrowText(std::function<void()> fn, std::string const& text)
{
    try {
        fn();
        ADD_FAILURE() << "expected an exception with \"" << text << "\"";
    } catch (E const& e) {
        EXPECT_EQ(text, e.what());
    }
}

// The elements convert to object one by one, so a test can mix them, as in arrayOf({1, "two"}).
object arrayOf(std::vector<object> v)
{
    return object(v);
}

}  // namespace

TEST(Object, DefaultIsEmptyMap)
{
    object o;
    EXPECT_EQ(object::Map, o.valueType());
    EXPECT_EQ(2, o.valueType());
    EXPECT_TRUE(o.empty());
    EXPECT_TRUE(o.is_empty());
    expectThrowText<std::runtime_error>([&] { o.size(); }, "Count is not applicable for type value");
}

TEST(Object, ConstructorsPickAlternative)
{
    // which is the position in the variant: 0 string, 1 long long, 3 bool, 4 double. The literal
    // "s" is a case of its own because a pointer converts to bool more readily than to
    // std::string.
    struct Case {
        object obj;
        int which;
    } cases[] = {
        {object(std::string("s")), 0},
        {object("s"), 0},
        {object(5LL), 1},
        {object(5), 1},  // int is widened
        {object(true), 3},
        {object(2.5), 4},
        {object(2.5f), 4},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(object::Value, c.obj.valueType());
        EXPECT_EQ(c.which, c.obj.value.which());
        EXPECT_FALSE(c.obj.empty());
    }
    EXPECT_EQ(object::Array, arrayOf({1, 2}).valueType());
    EXPECT_EQ(object::Map, object(object::map_type{{"a", 1}}).valueType());
}

TEST(Object, EqualityHasNoConversionBetweenAlternatives)
{
    object intAlt;
    // A default object is a Map; this makes it a Value before the variant is set directly.
    intAlt = object(0LL);
    intAlt.value = 7;  // the int alternative, which no constructor makes

    // Alternatives differ even when the numbers agree, arrays compare in order, and an empty map
    // is not an empty array.
    struct Case {
        object a, b;
        bool equal;
    } cases[] = {
        {object(7), object(7LL), true},
        {object(7), intAlt, false},
        {object(true), object(1LL), false},
        {object(1.0), object(1LL), false},
        {object("1"), object(1LL), false},
        {object("x"), object(std::string("x")), true},
        {arrayOf({1, 2}), arrayOf({1, 2}), true},
        {arrayOf({1, 2}), arrayOf({2, 1}), false},
        {arrayOf({1}), arrayOf({1, 1}), false},
        {object(), arrayOf({}), false},
        {object(), object(), true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.equal, c.a == c.b) << c.a << " vs " << c.b;
        EXPECT_EQ(!c.equal, c.a != c.b);
    }
}

TEST(Object, MapsEqualWhateverTheInsertionOrder)
{
    object a, b;
    a["x"] = 1;
    a["y"] = arrayOf({"z"});
    b["y"] = arrayOf({"z"});
    b["x"] = 1;
    EXPECT_EQ(a, b);
    b["x"] = 2;
    EXPECT_NE(a, b);
}

TEST(Object, MissingKeyConstLookupYieldsSharedEmptyMap)
{
    object o;
    o["k"] = 1;
    object const& c = o;
    object const& missing = c["a"];
    EXPECT_EQ(object::Map, missing.valueType());
    EXPECT_TRUE(missing.empty());
    // Both misses return the same object, as a lookup in the shared empty map misses again. The
    // count below shows that the const lookup inserted nothing.
    EXPECT_EQ(&missing, &c["a"]["b"]);
    EXPECT_FALSE(o.hasKey("a"));
    EXPECT_EQ(1u, o.members.size());

    // The non-const operator inserts an empty map for a missing key; the statement is there for
    // that effect alone.
    o["a"];
    EXPECT_TRUE(o.hasKey("a"));
    EXPECT_EQ(object(), o["a"]);
    EXPECT_TRUE(c["missing"].empty());
}

TEST(Object, KeysAreByteStrings)
{
    object o;
    // The length is given because the leading NUL would otherwise end the string at once.
    std::string odd("\0\xff", 2);
    o[""] = 1;
    o[odd] = 2;
    EXPECT_TRUE(o.hasKey(""));
    EXPECT_TRUE(o.hasKey(odd));
    EXPECT_FALSE(o.hasKey(std::string("\0", 1)));
    EXPECT_FALSE(object(1).hasKey(""));
}

TEST(Object, MisuseRaisesNamedErrors)
{
    object value(3);
    object const& cvalue = value;
    object map;
    object arr = arrayOf({1, 2});
    std::string const iter = "This value type does not support iterating through objects";
    auto noop = [](object const&) { return true; };

    // The const and the non-const key lookup differ in the case of their message.
    expectThrowText<std::runtime_error>([&] { cvalue["a"]; }, "Wrong type");
    expectThrowText<std::runtime_error>([&] { value["a"]; }, "wrong type");
    expectThrowText<std::runtime_error>([&] { map[0u]; }, "Wrong type");
    // With two elements, 2 is the first index out of range. out_of_range is not a runtime_error,
    // so it needs its own E.
    expectThrowText<std::out_of_range>([&] { arr[2u]; }, "Index out of range");
    expectThrowText<std::runtime_error>([&] { map.begin(); }, "Wrong type");
    expectThrowText<std::runtime_error>([&] { value.cend(); }, "Wrong type");
    expectThrowText<std::runtime_error>([&] { map.rbegin(); }, "Wrong type");
    expectThrowText<std::runtime_error>([&] { value.crend(); }, "Wrong type");
    expectThrowText<std::runtime_error>([&] { map.count(); }, "Count is not applicable for type value");
    expectThrowText<std::runtime_error>([&] { value.size(); }, "Count is not applicable for type value");
    expectThrowText<std::runtime_error>([&] { map.for_each(noop); }, iter);
    expectThrowText<std::runtime_error>(
        [&] { arr.for_each_kv([](std::string const&, object const&) { return true; }); }, iter);
    expectThrowText<std::runtime_error>([&] { map.addToArray(1); }, "Object is not array");
    EXPECT_THROW(arr.for_each(nullptr), std::bad_function_call);

    // Failures leave the object as it was.
    EXPECT_EQ(object(3), value);
    EXPECT_TRUE(map.members.empty());
    EXPECT_EQ(arrayOf({1, 2}), arr);
}

TEST(Object, ArrayAccessAndIteration)
{
    object arr = arrayOf({});
    EXPECT_TRUE(arr.empty());
    arr.addToArray(1);
    arr.addToArray("two");
    arr.addToArray(arr);  // a copy of itself as it was
    ASSERT_EQ(3u, arr.count());
    EXPECT_EQ(object("two"), arr[1u]);
    EXPECT_EQ(arrayOf({1, "two"}), arr[2u]);

    std::vector<object> seen(arr.cbegin(), arr.cend());
    EXPECT_EQ(arr.elements, seen);
    std::vector<object> back(arr.crbegin(), arr.crend());
    EXPECT_EQ(object(1), back.back());
    for (auto& e : arr)
        e = 0;
    EXPECT_EQ(arrayOf({0, 0, 0}), arr);
}

TEST(Object, ForEachStopsAfterFirstFalse)
{
    object arr = arrayOf({1, 2, 3});
    int calls = 0;
    arr.for_each([&](object const&) { ++calls; return false; });
    EXPECT_EQ(1, calls);

    calls = 0;
    // 1 < 2 goes on, 2 < 2 stops, so the third element is never visited.
    arr.for_each([&](object const&) { return ++calls < 2; });
    EXPECT_EQ(2, calls);

    object map;
    map["b"] = 2;
    map["a"] = 1;
    map["c"] = 3;
    std::string keys;
    // Keys are visited in sorted order, not as inserted: a, then b, which is added before the
    // callback returns false; c is not reached.
    map.for_each_kv([&](std::string const& k, object const&) { keys += k; return k != "b"; });
    EXPECT_EQ("ab", keys);
}

TEST(Object, AssignmentIsDeepAndSafeOnItsOwnSubtree)
{
    object o;
    o["a"]["b"] = arrayOf({1, 2});
    o["x"] = "y";

    object copy = o;
    copy["a"]["b"].addToArray(3);
    EXPECT_EQ(2u, o["a"]["b"].size());

    // An independent copy to compare with, since o shrinks step by step below: {"b":[1,2]}, then
    // [1,2], then 2.
    object before = o;
    object& self = o;
    o = self;
    EXPECT_EQ(before, o);
    EXPECT_EQ(object::Map, o.valueType());

    // The source lives inside the target; it must be copied before the
    // target's old content goes.
    o = o["a"];
    EXPECT_EQ(before["a"], o);
    o = std::move(o["b"]);
    EXPECT_EQ(arrayOf({1, 2}), o);
    o = o[1u];
    EXPECT_EQ(object(2), o);
}
