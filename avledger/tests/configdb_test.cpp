// Configuration store: key tree, file format, profiles and the safe save.
#include <configdbapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kHeader[] = "##config file, version 1\n"
                       "## Format: reserved:reserved:key:value name:reserved:value data\n";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The length is passed on explicitly, so NUL bytes inside the text reach the importer. The caller
// owns the returned tree and frees it with delete_config.
config_key* importText(const std::string& text)
{
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    config_key* root = import_config(f);
    fclose(f);
    return root;
}

std::string exportText(config_key* key, int* result = nullptr)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    int rc = export_config(key, f);
    // open_memstream settles buf and len only on a flush or close, so the stream is closed before
    // the text is copied. The buffer is then ours to free.
    fclose(f);
    if (result)
        *result = rc;
    std::string text(buf, len);
    free(buf);
    return text;
}

// A null result means that the value is absent or holds no data. The pointer leads into the tree,
// so it must not be used after the value is changed or the tree deleted.
const char* text(config_key* key, const char* name)
{
    config_value* v = get_value(key, name);
    return v ? static_cast<const char*>(v->data) : nullptr;
}

struct Call {
    std::string path;
    std::string name; // "-" for a key call
    std::string data;
    bool operator==(const Call& o) const { return path == o.path && name == o.name && data == o.data; }
};

// ctx is the vector that collects the calls. The strings are copied because the walk builds each
// path in one buffer that it goes on changing. A null name marks a call for a key itself and is
// stored as "-"; null data is stored like empty text.
void record(const char* path, const char* name, const char* data, void* ctx)
{
    static_cast<std::vector<Call>*>(ctx)->push_back({ path, name ? name : "-", data ? data : "" });
}

// gtest finds this operator through the type's namespace and uses it to print the calls when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << "{" << c.path << "," << c.name << "," << c.data << "}";
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/configdb-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        factory = dir + "/factory.cf";
        user = dir + "/default.cf";
        // The store finds its two files through these variables, so each test works in its own
        // folder. Neither file exists until a test writes or saves it.
        setenv("FACTORY_PROFILE", factory.c_str(), 1);
        setenv("CONFIG_PROFILE", user.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("FACTORY_PROFILE");
        unsetenv("CONFIG_PROFILE");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    std::string dir, factory, user;
};

TEST(ConfigTree, ImportSplitsFieldsAndIgnoresBadLines)
{
    // The last field takes the rest of the line, so "::a/b:x::1:2" gives key a/b, name x and value
    // "1:2". An empty value is legal, while an empty key or too few fields drops the line. Only
    // the '\n' is cut off, so a '\r' stays in the value.
    config_key* root = importText("  # comment after blanks\n"
                                  "::a/b:x::1:2\n"
                                  "::a:y::\n"
                                  ":::x::1\n"
                                  "just:one\n"
                                  "::c:w::crlf\r\n");
    ASSERT_EQ(count_subkeys(root), 2); // a and c
    config_key* a = get_subkey(root, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(text(a, "y"), "");
    config_key* b = get_subkey(root, "a/b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(text(b, "x"), "1:2");
    EXPECT_STREQ(text(get_subkey(root, "c"), "w"), "crlf\r");
    // The line with the empty key must not put its x on the root.
    EXPECT_EQ(count_values(root), 0);
    delete_config(root);
}

TEST(ConfigTree, ExportOrderRoundTrips)
{
    config_key* root = create_config();
    config_key* a = create_subkey(root, "a");
    set_value(a, "x", CONFIG_TYPE_TEXT, (void*)"1");
    create_subkey(root, "a/b");
    // Each key gets a line of its own with empty name and value, then its values, then its
    // sub-keys. That line is what keeps a key without values, such as a/b, across a save and load.
    // The root has no line.
    std::string expected = std::string(kHeader) + "::a:::\n::a:x::1\n::a/b:::\n";
    std::string out = exportText(root);
    EXPECT_EQ(out, expected);

    config_key* back = importText(out);
    EXPECT_EQ(exportText(back), expected);
    delete_config(back);
    delete_config(root);
}

TEST(ConfigTree, OverLongLineIsDroppedWhole)
{
    // The tail of an over-long line must not be read as a line of its own.
    std::string forged = "::evil:x::1";
    // The prefix "::a:long::" is 10 characters, so the forged text starts exactly at offset 70660.
    // A reader that took the line in pieces of that size would see it as the start of a new line.
    std::string longLine = "::a:long::" + std::string(70660 - 10, 'v') + forged;
    // The second copy has no line end, so the drop is also tried where the file stops inside an
    // over-long line.
    config_key* root = importText(longLine + "\n::a:ok::1\n" + longLine);
    EXPECT_EQ(get_subkey(root, "evil"), nullptr);
    config_key* a = get_subkey(root, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(get_value(a, "long"), nullptr);
    EXPECT_STREQ(text(a, "ok"), "1");
    delete_config(root);

    // The longest line that fits is still read.
    std::string fits = "::a:big::" + std::string(70659 - 9, 'v');
    root = importText(fits + "\n");
    ASSERT_NE(get_subkey(root, "a"), nullptr);
    // The prefix "::a:big::" is 9 characters: 9 + 70650 makes 70659, and the line end brings it to
    // 70660 bytes.
    EXPECT_EQ(strlen(text(get_subkey(root, "a"), "big")), 70650u);
    delete_config(root);
}

TEST(ConfigTree, NulInsideALineDropsOnlyThatLine)
{
    using namespace std::string_literals;
    // The s suffix applies to the whole joined literal and keeps its length; converted from a
    // plain literal, the string would end at the first NUL.
    config_key* root = importText("::a:before::1\n"
                                  "::a:bad::x\0y\n"
                                  "::a:after::2\n"
                                  "\0::a:lead::3\n"
                                  "::a:next::4\n"
                                  "::a:last::z\0w"s);
    config_key* a = get_subkey(root, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(text(a, "before"), "1");
    EXPECT_STREQ(text(a, "after"), "2");
    EXPECT_STREQ(text(a, "next"), "4");
    EXPECT_EQ(get_value(a, "bad"), nullptr);
    EXPECT_EQ(get_value(a, "lead"), nullptr);
    EXPECT_EQ(get_value(a, "last"), nullptr);
    // before, after and next remain. The last line is dropped too, though it ends at the end of
    // the file and not at a line end.
    EXPECT_EQ(count_values(a), 3);
    delete_config(root);
}

TEST(ConfigTree, ManyValuesKeepOrderFirstMatchAndReadOnlyThroughChanges)
{
    // Large enough that lookups go through the name index; a model in
    // insertion order says what every lookup must give after each change.
    config_key* root = create_config();
    config_key* k = create_subkey(root, "k");
    std::vector<std::pair<std::string, std::string>> model;
    // Makes the same change in the store and in the model: a known name keeps its position and
    // gets the new value, a new name goes to the end.
    auto set = [&](const std::string& name, const std::string& value) {
        config_value* v = set_value(k, name.c_str(), CONFIG_TYPE_TEXT, (void*)value.c_str());
        ASSERT_NE(v, nullptr) << name;
        for (auto& entry : model)
            if (entry.first == name) {
                entry.second = value;
                return;
            }
        model.emplace_back(name, value);
    };
    // Compares by position and by name, so both a wrong order and a lookup that lands on the wrong
    // value show up.
    auto check = [&](const char* when) {
        ASSERT_EQ(count_values(k), (int)model.size()) << when;
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_STREQ(get_value_at(k, (int)i)->name, model[i].first.c_str()) << when;
            EXPECT_STREQ(text(k, model[i].first.c_str()), model[i].second.c_str()) << when;
        }
        EXPECT_EQ(get_value(k, "absent"), nullptr) << when;
    };
    for (int i = 0; i < 3000; i++)
        set("v" + std::to_string(i), std::to_string(i));
    check("after the load");
    // 4096 is the first power of two that holds 3000 values.
    EXPECT_EQ(k->value_capacity, 4096);

    // Removes v0, v3 and so on up to v2997, 1000 of the 3000. Each removal shifts the later values
    // down, so the lookups by name must follow the new positions.
    for (int i = 0; i < 3000; i += 3) {
        ASSERT_EQ(delete_value(k, ("v" + std::to_string(i)).c_str()), 1);
        model.erase(std::find_if(model.begin(), model.end(),
                                 [&](const auto& e) { return e.first == "v" + std::to_string(i); }));
    }
    check("after deletions");
    // Of the 1500 even names, the 500 divisible by 6 were deleted above and come back at the end;
    // the other 1000 are replaced where they stand.
    for (int i = 0; i < 3000; i += 2)
        set("v" + std::to_string(i), "again " + std::to_string(i));
    check("after replacing and re-adding");

    config_value* ro = get_value(k, "v1");
    ro->flags |= CONFIG_VALUE_READONLY;
    EXPECT_EQ(set_value(k, "v1", CONFIG_TYPE_TEXT, (void*)"no"), nullptr);
    EXPECT_EQ(delete_value(k, "v1"), 0);
    check("after refused changes");

    // A merge into a large key replaces same-named values in place.
    config_key* src = create_config();
    set_value(src, "v5", CONFIG_TYPE_TEXT, (void*)"merged");
    set_value(src, "fresh", CONFIG_TYPE_TEXT, (void*)"new");
    merge_keys(k, src, CONFIG_MERGE_VALUES);
    set("v5", "merged");
    set("fresh", "new");
    check("after a merge");
    delete_config(src);
    delete_config(root);
}

TEST(ConfigTree, KeyPathsAndGrowth)
{
    config_key* root = create_config();
    // An empty path names the starting key itself.
    EXPECT_EQ(create_subkey(root, ""), root);
    // The empty part between the slashes becomes a key with an empty name, so this makes three
    // levels: a, the unnamed key, and b.
    config_key* ab = create_subkey(root, "a//b");
    EXPECT_STREQ(ab->name, "b");
    // One trailing slash adds no level.
    EXPECT_EQ(get_subkey(root, "a/"), get_subkey(root, "a"));
    ASSERT_NE(get_subkey(root, "a/"), nullptr);
    // Seen from a, "/b" is the empty name and then b, which matches the unnamed key in between.
    // The plain path a/b skips that level and finds nothing.
    EXPECT_NE(get_subkey(get_subkey(root, "a"), "/b"), nullptr);
    EXPECT_EQ(get_subkey(root, "a/b"), nullptr);

    config_key* k = create_subkey(root, "many");
    for (int i = 0; i < 33; i++)
        create_subkey(k, std::to_string(i).c_str());
    k = get_subkey(root, "many");
    // The 33rd sub-key no longer fits in 32 places, and the array grows to 64.
    EXPECT_EQ(k->subkey_capacity, 64);
    EXPECT_EQ(count_subkeys(k), 33);
    for (int i = 0; i < 33; i++)
        EXPECT_EQ(get_subkey_at(k, i)->name, std::to_string(i));
    // Index 33 is one past the last; an index outside the range on either side gives null.
    EXPECT_EQ(get_subkey_at(k, 33), nullptr);
    EXPECT_EQ(get_subkey_at(k, -1), nullptr);
    delete_config(root);
}

TEST(ConfigTree, ValuesReadOnlyAndDeletes)
{
    config_key* root = create_config();
    config_key* k = create_subkey(root, "k");
    // A value needs a name: in the file an empty name field marks the line of a key, as in
    // "::a:::".
    EXPECT_EQ(set_value(k, "", CONFIG_TYPE_TEXT, (void*)"x"), nullptr);
    EXPECT_EQ(set_value(k, nullptr, CONFIG_TYPE_TEXT, (void*)"x"), nullptr);
    config_value* v = set_value(k, "ro", CONFIG_TYPE_TEXT, (void*)"old");
    v->flags |= CONFIG_VALUE_READONLY;
    EXPECT_EQ(set_value(k, "ro", CONFIG_TYPE_TEXT, (void*)"new"), nullptr);
    EXPECT_STREQ(text(k, "ro"), "old");
    EXPECT_EQ(delete_value(k, "ro"), 0);
    // The count itself is one past the last index, so nothing is deleted.
    EXPECT_EQ(delete_value_at(k, count_values(k)), 0);
    set_value(k, "w", CONFIG_TYPE_TEXT, (void*)"1");
    EXPECT_EQ(delete_value_at(k, 0), 0); // read-only
    EXPECT_EQ(delete_value(k, "w"), 1);
    EXPECT_EQ(count_values(k), 1);

    create_subkey(root, "k/sub/deeper");
    // Without the recursive flag a key that has sub-keys is refused and the tree below it stays
    // whole.
    EXPECT_EQ(delete_subkey(root, "k", 0), 0);
    EXPECT_NE(get_subkey(root, "k/sub/deeper"), nullptr);
    // k still holds the read-only value here: the flag guards against set and delete of that
    // value, not against removal of the whole key.
    EXPECT_EQ(delete_subkey(root, "k", CONFIG_DELETE_RECURSIVE), 1);
    EXPECT_EQ(count_subkeys(root), 0);
    EXPECT_EQ(delete_subkey(root, "k", CONFIG_DELETE_RECURSIVE), 0);
    delete_config(root);
}

TEST(ConfigTree, WalkDepthAndOverlongPath)
{
    config_key* root = importText("::a:x::1\n::a/b:y::2\n::a/b/c:z::3\n");
    // Depth 1 visits just the values of the starting key, 2 adds its direct sub-keys, and 0 sets
    // no limit. Paths are relative to the starting key, which gets no call of its own.
    struct Case {
        int depth;
        std::vector<Call> calls;
    } cases[] = {
        { 1, { { "", "x", "1" } } },
        { 2, { { "", "x", "1" }, { "b", "-", "" }, { "b", "y", "2" } } },
        { 0, { { "", "x", "1" }, { "b", "-", "" }, { "b", "y", "2" }, { "b/c", "-", "" }, { "b/c", "z", "3" } } },
    };
    for (const auto& c : cases) {
        std::vector<Call> calls;
        char path[4096] = "";
        EXPECT_EQ(walk_key(get_subkey(root, "a"), c.depth, path, 0, record, &calls), 1);
        EXPECT_EQ(calls, c.calls) << "depth " << c.depth;
    }
    delete_config(root);

    // A key path longer than the walk allows: the export reports failure.
    root = create_config();
    // 3000 + 1 + 1200 makes a path of 4201 characters. The tree accepts it; the walk behind the
    // export does not.
    create_subkey(root, (std::string(3000, 'p') + "/" + std::string(1200, 'q')).c_str());
    // Starts at 1 so that the 0 checked below must come from the export.
    int rc = 1;
    exportText(root, &rc);
    EXPECT_EQ(rc, 0);
    delete_config(root);
}

TEST(ConfigTree, KeyPathsThatCouldNotBeSavedAreRefusedOnLoad)
{
    // Tens of thousands of empty components once nested as deep as the line was long.
    // The walk puts a '/' after every key's path: 4094 characters is the longest it writes.
    std::string longest = std::string(2047, 'p') + "/" + std::string(2046, 'q');
    // The first four lines have empty components and the fifth has a path of 4095 characters, one
    // too many, so only the last two load. The loader is stricter than create_subkey, which
    // accepts a//b. "c/" loads as c.
    config_key* root = importText("::" + std::string(60000, '/') + ":x::1\n"
                                  "::a//b:x::1\n"
                                  "::/a:x::1\n"
                                  "::a/b//:x::1\n"
                                  "::" + std::string(2047, 'p') + "/" + std::string(2047, 'q') + ":x::1\n"
                                  "::" + longest + ":y::2\n"
                                  "::c/:z::3\n");
    // The key of 2047 p's has its own line because it was created as the parent of the longest
    // path.
    std::string expected = std::string(kHeader) + "::" + std::string(2047, 'p') + ":::\n::" + longest + ":::\n::" +
                           longest + ":y::2\n::c:::\n::c:z::3\n";
    int rc = 0;
    EXPECT_EQ(exportText(root, &rc), expected);
    EXPECT_EQ(rc, 1); // whatever loads also saves
    delete_config(root);
}

// Runs `body` on a thread with a small stack: a walk that recursed once per
// level would overflow it.
void onSmallStack(void (*body)())
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB spread over 20000 levels is about 13 bytes a level, far less than a stack frame
    // takes.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create wants;
    // the body itself travels as the thread's argument.
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* { reinterpret_cast<void (*)()>(f)(); return nullptr; },
                             reinterpret_cast<void*>(body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Builds a chain of 20000 keys, one level per call from the key just made, then merges, walks and
// frees it. This must run through onSmallStack, since on a normal stack a recursive version might
// pass unnoticed.
void deepTreeChecks()
{
    const int depth = 20000;
    config_key* root = create_config();
    config_key* k = root;
    for (int i = 0; i < depth; i++)
        k = create_subkey(k, "k");
    set_value(k, "leaf", CONFIG_TYPE_TEXT, (void*)"1");

    config_key* copy = create_config();
    merge_keys(copy, root, 15);
    k = copy;
    int levels = 0;
    // Descends while there is exactly one sub-key, so a branch or a cut in the copied chain ends
    // the count early. The lowest key has none and stops the loop.
    while (count_subkeys(k) == 1) {
        k = get_subkey_at(k, 0);
        levels++;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_STREQ(text(k, "leaf"), "1");

    // The walk stops where the path buffer ends: 2048 levels of "k/".
    std::vector<Call> calls;
    char path[4096] = "";
    EXPECT_EQ(walk_key(copy, 0, path, 0, record, &calls), 0);
    // The path of the last key reported is 2048 k's and 2047 slashes, 4095 characters, which with
    // the NUL fills the buffer. There is no room to go deeper, so the walk reports 0 after making
    // these calls.
    EXPECT_EQ(calls.size(), 2048u);
    calls.clear();
    // path is not cleared after the failed walk: what it still holds must not show up in the new
    // paths.
    EXPECT_EQ(walk_key(copy, 3, path, 0, record, &calls), 1);
    EXPECT_EQ(calls, (std::vector<Call>{ { "k", "-", "" }, { "k/k", "-", "" } }));
    EXPECT_EQ(delete_subkey(copy, "k", CONFIG_DELETE_RECURSIVE), 1);
    delete_config(copy);
    delete_config(root);
}

TEST(ConfigTree, DeepTreesAreWalkedMergedAndFreedWithoutRecursion)
{
    onSmallStack(deepTreeChecks);
}

TEST(ConfigTree, MergeCopiesTreeAndKeepsReadOnly)
{
    config_key* dst = importText("::a:x::old\n::a:ro::keep\n");
    // The file format has no mark for read-only, so the flag is set after the import.
    get_value(get_subkey(dst, "a"), "ro")->flags |= CONFIG_VALUE_READONLY;
    config_key* src = importText("::a:x::new\n::a:ro::lost\n::a/b:y::1\n");
    // x takes the new value, ro keeps its old one without stopping the merge, and the missing a/b
    // is created with its value. The source is only copied from, so both trees are deleted
    // separately below.
    merge_keys(dst, src, 15);
    EXPECT_EQ(exportText(dst), std::string(kHeader) + "::a:::\n::a:x::new\n::a:ro::keep\n::a/b:::\n::a/b:y::1\n");
    EXPECT_EQ(merge_keys(nullptr, src, 15), nullptr);
    delete_config(src);
    delete_config(dst);
}

TEST_F(TempDir, FactoryValueReadThroughUserProfile)
{
    writeFile(factory, std::string(kHeader) + "::eth0:IPADDR::10.0.0.2\n");
    configdb_handle* h = configdb_open();
    // There is no user file yet, so the value comes from the factory tree.
    EXPECT_STREQ(configdb_get(h, "eth0", "IPADDR"), "10.0.0.2");
    EXPECT_EQ(configdb_set(h, "eth0", "IPADDR", "10.0.0.9"), 1);
    EXPECT_STREQ(configdb_get(h, "eth0", "IPADDR"), "10.0.0.9");
    // Removes the user's value only, which uncovers the factory one again. A second delete finds
    // nothing in the user tree and returns 0, although the value can still be read.
    EXPECT_EQ(configdb_delete(h, "eth0", "IPADDR"), 1);
    EXPECT_STREQ(configdb_get(h, "eth0", "IPADDR"), "10.0.0.2");
    EXPECT_EQ(configdb_delete(h, "eth0", "IPADDR"), 0);

    const char* missing = configdb_get(h, "nowhere", "X");
    // An unknown value reads as "", while one stored without data reads as null, as shown below.
    // Callers that use the text directly have to allow for both; configdb_is_empty reports 1 for
    // either.
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "");
    EXPECT_EQ(configdb_is_empty(h, "nowhere", "X"), 1);
    EXPECT_EQ(configdb_is_empty(h, "eth0", "IPADDR"), 0);
    EXPECT_EQ(configdb_set(h, "k", "nodata", nullptr), 1);
    EXPECT_EQ(configdb_get(h, "k", "nodata"), nullptr);
    EXPECT_EQ(configdb_is_empty(h, "k", "nodata"), 1);
    configdb_close(h);
}

TEST_F(TempDir, GetIntAcceptsOnlyWholeNumbers)
{
    // Leading blanks are accepted, but anything after the digits gives the default, even one
    // blank. The 20-digit number is out of range and gives the default too. 4294967297 is 2^32 +
    // 1: it fits a 64-bit long and becomes 1 when narrowed to int.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        { "42", 42 }, { " 42", 42 }, { "-7", -7 }, { "", -1 }, { "42x", -1 }, { "x", -1 },
        { "42 ", -1 }, { "99999999999999999999", -1 }, { "4294967297", 1 },
    };
    configdb_handle* h = configdb_open();
    for (const auto& c : cases) {
        configdb_set(h, "n", "v", c.text);
        errno = ERANGE; // left over from an earlier call
        EXPECT_EQ(configdb_get_int(h, "n", "v", -1), c.expected) << "'" << c.text << "'";
    }
    EXPECT_EQ(configdb_get_int(h, "n", "absent", 5), 5);
    configdb_close(h);
}

TEST_F(TempDir, SaveWritesOnlyUserProfileInFileFormat)
{
    const std::string factoryText = std::string(kHeader) + "::eth0:IPADDR::10.0.0.2\n::eth0:MASK::255.0.0.0\n";
    writeFile(factory, factoryText);
    configdb_handle* h = configdb_open();
    ASSERT_EQ(configdb_set(h, "eth0", "IPADDR", "10.0.0.9"), 1);
    ASSERT_EQ(configdb_set(h, "morscreen", "PIN", "1234"), 1);
    ASSERT_EQ(configdb_set(h, "rec/ch1", "REC_ENABLED", "on"), 1);
    // Replaces the PIN in place, so the saved file has one PIN line, still ahead of the rec keys.
    ASSERT_EQ(configdb_set(h, "morscreen", "PIN", "4321"), 1);
    // With the mask cleared, the mode checked below is the one the save chose and not one the mask
    // cut down. The old mask is put back at once, as it belongs to the whole process.
    mode_t old = umask(0);
    ASSERT_EQ(configdb_save(h), 1);
    umask(old);
    configdb_close(h);

    // MASK is missing because only the user tree is written. rec has a line although it holds no
    // values, since it is the parent of rec/ch1.
    EXPECT_EQ(readFile(user), std::string(kHeader) + "::eth0:::\n"
                                                     "::eth0:IPADDR::10.0.0.9\n"
                                                     "::morscreen:::\n"
                                                     "::morscreen:PIN::4321\n"
                                                     "::rec:::\n"
                                                     "::rec/ch1:::\n"
                                                     "::rec/ch1:REC_ENABLED::on\n");
    EXPECT_EQ(readFile(factory), factoryText);
    struct stat st;
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // holds the PIN
    EXPECT_EQ(entries().size(), 2u);       // no temporary file left

    // A replacement keeps the mode of the file it replaces.
    ASSERT_EQ(chmod(user.c_str(), 0604), 0);
    h = configdb_open();
    // MASK was never saved by the user, so after reopening it must still come through from the
    // factory file.
    EXPECT_STREQ(configdb_get(h, "eth0", "MASK"), "255.0.0.0");
    EXPECT_STREQ(configdb_get(h, "morscreen", "PIN"), "4321");
    ASSERT_EQ(configdb_save(h), 1);
    configdb_close(h);
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(TempDir, FailedSaveKeepsOldProfileAndLeavesNoTemporary)
{
    const std::string before = std::string(kHeader) + "::a:x::1\n";
    writeFile(user, before);

    // The walk cannot write a key path this long: the profile must not be cut.
    configdb_handle* h = configdb_open();
    // Put into the user tree directly, because configdb_set refuses a path of this length.
    create_subkey(h->user, (std::string(3000, 'p') + "/" + std::string(1200, 'q')).c_str());
    EXPECT_EQ(configdb_save(h), 0);
    configdb_close(h);
    EXPECT_EQ(readFile(user), before);
    // The one entry is the old user profile; this test writes no factory file.
    EXPECT_EQ(entries().size(), 1u);

    // The rename fails when the target is a folder.
    std::string folder = dir + "/folder.cf";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    setenv("CONFIG_PROFILE", folder.c_str(), 1);
    h = configdb_open();
    configdb_set(h, "a", "x", "2");
    EXPECT_EQ(configdb_save(h), 0);
    configdb_close(h);
    // default.cf and folder.cf, so the temporary file was removed after the failed rename.
    EXPECT_EQ(entries().size(), 2u);

    // No temporary file can be made in a missing folder.
    config_key* root = create_config();
    EXPECT_EQ(save_config(root, (dir + "/missing/default.cf").c_str()), 0);
    delete_config(root);
}

TEST_F(TempDir, SetRefusesTextsTheFormatCannotHold)
{
    // A line break in the text would start a second line, here a forged PIN, and a ':' in a path
    // or name would shift the fields. A '/' in a name could name the same node as a value of a
    // sub-key. Null and empty names and an empty path are refused as well.
    struct Case {
        const char* path;
        const char* name;
        const char* text;
    } cases[] = {
        { "a", "x", "1\n::forged:PIN::0000" }, { "a", "x", "1\r" }, { "a", "x:y", "1" }, { "a", "x/y", "1" },
        { "a", "", "1" }, { "a", nullptr, "1" }, { "a:b", "x", "1" }, { "a\nb", "x", "1" }, { "", "x", "1" },
    };
    configdb_handle* h = configdb_open();
    for (const auto& c : cases)
        EXPECT_EQ(configdb_set(h, c.path, c.name, c.text), 0) << c.path << " / " << (c.name ? c.name : "NULL");
    ASSERT_EQ(configdb_save(h), 1);
    configdb_close(h);
    // Only the header: a refused set leaves no empty key behind, or a line such as "::a:::" would
    // follow.
    EXPECT_EQ(readFile(user), kHeader);
}

TEST_F(TempDir, SetRefusesKeyPathsAndLinesALoadWouldDrop)
{
    std::string tooLong = std::string(3000, 'p') + "/" + std::string(1200, 'q');
    // The same kinds of path that the loader drops: empty components in the middle, in front and
    // at the end, and one of 4201 characters.
    const char* paths[] = { "a//b", "/a", "a/b//", tooLong.c_str() };
    configdb_handle* h = configdb_open();
    for (const char* path : paths)
        EXPECT_EQ(configdb_set(h, path, "x", "1"), 0) << std::string(path).substr(0, 20);
    // The longest value line the loader reads whole: 70660 bytes with its line end.
    std::string fits(70660 - strlen("::a:big::\n"), 'v');
    // "::a:big::" and the line end take 10 bytes, which leaves 70650 for the text. One more
    // character is refused here, as the next load would drop the whole line.
    EXPECT_EQ(configdb_set(h, "a", "big", (fits + "v").c_str()), 0);
    ASSERT_EQ(configdb_set(h, "a", "big", fits.c_str()), 1);
    ASSERT_EQ(configdb_set(h, "c/", "z", "3"), 1); // names c, as on load
    ASSERT_EQ(configdb_save(h), 1);
    configdb_close(h);

    h = configdb_open();
    EXPECT_EQ(configdb_get(h, "a", "big"), fits);
    EXPECT_STREQ(configdb_get(h, "c", "z"), "3");
    // Just a and c: the refused paths created no keys, and "c/" made no unnamed key below c.
    EXPECT_EQ(count_subkeys(h->user), 2);
    configdb_close(h);
}

TEST_F(TempDir, WalkVisitsMergedStore)
{
    writeFile(factory, std::string(kHeader) + "::a:x::1\n");
    writeFile(user, std::string(kHeader) + "::a:y::2\n::b:z::3\n::a/s:w::4\n");
    configdb_handle* h = configdb_open();

    std::vector<Call> calls;
    // A null path walks the merged store from the top. Each key is reported before its values, and
    // in a the factory's x comes before the user's y.
    configdb_walk(h, nullptr, 0, record, &calls);
    std::vector<Call> whole { { "a", "-", "" }, { "a", "x", "1" }, { "a", "y", "2" }, { "a/s", "-", "" },
                              { "a/s", "w", "4" }, { "b", "-", "" }, { "b", "z", "3" } };
    EXPECT_EQ(calls, whole);

    calls.clear();
    // Starting at a, the paths lose the leading "a/" and a itself is not reported as a key.
    configdb_walk(h, "a", 0, record, &calls);
    std::vector<Call> sub { { "", "x", "1" }, { "", "y", "2" }, { "s", "-", "" }, { "s", "w", "4" } };
    EXPECT_EQ(calls, sub);

    calls.clear();
    configdb_walk(h, "nope", 0, record, &calls);
    EXPECT_TRUE(calls.empty());
    configdb_close(h);
}

TEST_F(TempDir, MissingProfilesGiveEmptyStore)
{
    // The user file was never written either, so both are missing; opening still gives a handle
    // with two empty trees.
    setenv("FACTORY_PROFILE", (dir + "/none.cf").c_str(), 1);
    configdb_handle* h = configdb_open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(count_subkeys(h->factory), 0);
    EXPECT_EQ(count_subkeys(h->user), 0);
    configdb_close(h);
}

} // namespace
