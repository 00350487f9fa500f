// Properties: the id table, the cache and its invalidation (there is none),
// the capability gate, the capability word and the type-wise copy.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fake_backend.h"

namespace {

class Property : public fake::Test {
protected:
    // Starts from an empty value for the id and hands the struct back through out even when the
    // read fails, so a caller should look at the result first.
    static bool read(CapkitGrabber *g, uint32_t id, CapkitProperty *out = nullptr)
    {
        CapkitProperty p = {id, {}};
        bool ok = capkit_get_property(g, &p);
        if (out)
            *out = p;
        return ok;
    }
};

// Every id with its value type, the bytes that type occupies, and whether
// its first answer is cached.
struct IdRow {
    // The ids run from 0 to 44 without gaps, in order.
    uint32_t id;
    int type;
    int size;
    // Caching goes by id and not by type: 8 and 44 share type 3, yet 8 is cached and 44 is not.
    bool cached;
};
// One table serves the type, cache and copy tests, so a new id needs a row here and a new count in
// EveryIdHasItsTypeAndSize.
const std::vector<IdRow> kIds = {
    {0, 1, 2, true},     {1, 2, 4, true},      {2, 4, 8, false},     {3, 2, 4, false},
    {4, 12, 16, false},  {5, 7, 256, false},   {6, 2, 4, false},     {7, 2, 4, false},
    {8, 3, 4, true},     {9, 9, 32, false},    {10, 6, 16, true},    {11, 8, 128, false},
    {12, 2, 4, false},   {13, 3, 4, true},     {14, 10, 28, false},  {15, 20, 24, false},
    {16, 2, 4, false},   {17, 3, 4, true},     {18, 11, 256, true},  {19, 15, 4, false},
    {20, 17, 8, false},  {21, 11, 256, true},  {22, 15, 4, false},   {23, 2, 4, false},
    {24, 2, 4, false},   {25, 13, 1, false},   {26, 13, 1, false},   {27, 15, 4, true},
    {28, 21, 256, false}, {29, 2, 4, true},    {30, 11, 256, true},  {31, 2, 4, false},
    {32, 2, 4, false},   {33, 2, 4, false},    {34, 7, 256, false},  {35, 2, 4, false},
    {36, 2, 4, true},    {37, 2, 4, false},    {38, 11, 256, true},  {39, 11, 256, true},
    {40, 11, 256, true}, {41, 15, 4, false},   {42, 11, 256, true},  {43, 22, 256, false},
    {44, 3, 4, false},
};

TEST(PropertyTable, EveryIdHasItsTypeAndSize)
{
    // Catches a row added or dropped without thought; the loop alone would pass on a shorter
    // table.
    ASSERT_EQ(kIds.size(), 45u);
    for (const IdRow &r : kIds) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(capkit_property_type(r.id), r.type);
        EXPECT_EQ(capkit_property_type_size(r.type), r.size);
        EXPECT_EQ(capkit_property_is_cached(r.id), r.cached);
    }
    // 45 is the first id past the table and 0xFFFFFFFF the largest possible one, so both a near
    // miss and an extreme value must give -1.
    EXPECT_EQ(capkit_property_type(45), -1);
    EXPECT_EQ(capkit_property_type(0xFFFFFFFFu), -1);
    EXPECT_FALSE(capkit_property_is_cached(45));
}

// Two reads of each id: cached ids ask the backend once, the others twice.
TEST_F(Property, CachedIdsAskTheBackendOnce)
{
    for (const IdRow &r : kIds)
        dev.properties[r.id] = fake::u32_value(r.id + 100);
    dev.properties[27] = fake::u32_value(0x7F); // every gate open
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    // Fetches the capability word now. It is not 0, so it is kept, and the gates of 23 to 26 add
    // no backend reads of 27 while the loop counts.
    capkit_get_capabilities(g);
    for (const IdRow &r : kIds) {
        SCOPED_TRACE(r.id);
        // Property 27 has already been read once for the word, so the test compares the growth of
        // the counter and not its total.
        int before = s.property_reads[r.id];
        CapkitProperty first, second;
        ASSERT_TRUE(read(g, r.id, &first));
        ASSERT_TRUE(read(g, r.id, &second));
        EXPECT_EQ(s.property_reads[r.id] - before, r.cached ? 1 : 2);
        // Compares the whole value, including bytes beyond the type's size, so a cached answer
        // must look exactly like a fresh one.
        EXPECT_EQ(memcmp(&first.value, &second.value, sizeof(first.value)), 0);
        EXPECT_EQ(second.id, r.id);
    }
}

// Id 18 is cached. The write reaches the backend, yet the next read still gives the first answer,
// and the read count of 1 shows that it came from the cache.
TEST_F(Property, AWriteNeverTouchesTheCache)
{
    dev.properties[18] = fake::text_value("Alpha");
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    CapkitProperty p;
    ASSERT_TRUE(read(g, 18, &p));
    EXPECT_STREQ(p.value.text, "Alpha");
    CapkitProperty w = {18, fake::text_value("Beta")};
    EXPECT_TRUE(capkit_set_property(g, &w));
    EXPECT_EQ(s.property_writes[18], 1);
    ASSERT_TRUE(read(g, 18, &p));
    EXPECT_STREQ(p.value.text, "Alpha");
    EXPECT_EQ(s.property_reads[18], 1);
    // An uncached id follows the write.
    dev.properties.clear();
    // Id 5 is uncached in the table, so its read goes back to the backend and finds the written
    // text.
    CapkitProperty w5 = {5, fake::text_value("five")};
    EXPECT_TRUE(capkit_set_property(g, &w5));
    ASSERT_TRUE(read(g, 5, &p));
    EXPECT_STREQ(p.value.text, "five");
}

TEST_F(Property, AFailedReadIsNotCached)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    // Nothing answers 18 yet. A cached failure would make the read below fail too, even though the
    // device has a value by then.
    EXPECT_FALSE(read(g, 18));
    s.device.properties[18] = fake::text_value("Late");
    CapkitProperty p;
    EXPECT_TRUE(read(g, 18, &p));
    EXPECT_STREQ(p.value.text, "Late");
    // The failed attempt counts as well: one failure and one success make 2.
    EXPECT_EQ(s.property_reads[18], 2);
}

// 77 lies outside the table. It is passed on and not refused, and the three reads, one failed and
// two answered, all show up in the count.
TEST_F(Property, UnknownIdsReachTheBackendUncached)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    EXPECT_FALSE(read(g, 77));
    s.device.properties[77] = fake::u32_value(1);
    EXPECT_TRUE(read(g, 77));
    EXPECT_TRUE(read(g, 77));
    EXPECT_EQ(s.property_reads[77], 3);
    // A null property is refused by both calls, with a false return.
    EXPECT_FALSE(capkit_get_property(g, nullptr));
    EXPECT_FALSE(capkit_set_property(g, nullptr));
}

TEST_F(Property, GatedIdsNeedTheirCapabilityBit)
{
    struct Gate {
        uint32_t id;
        uint32_t bit;
    };
    // 25 and 26 share the bit 0x40, so one bit opens both.
    const std::vector<Gate> gates = {{23, 0x04}, {24, 0x20}, {25, 0x40}, {26, 0x40}};
    for (const Gate &gate : gates) {
        SCOPED_TRACE(gate.id);
        dev.properties.clear();
        // The backend does have an answer, so a refusal below can come only from the gate.
        dev.properties[gate.id] = fake::u32_value(9);
        // Sets the other six low bits and clears the one under test: for 0x04 the word is 0x7B,
        // for 0x40 it is 0x3F. No other bit may open the gate.
        dev.properties[27] = fake::u32_value(0x7F & ~gate.bit);
        CapkitGrabber *closed = open();
        CapkitProperty w = {gate.id, fake::u32_value(1)};
        EXPECT_FALSE(read(closed, gate.id));
        EXPECT_FALSE(capkit_set_property(closed, &w));
        // Counts of 0 show that the refusal comes before the backend is asked, for reads and
        // writes alike.
        EXPECT_EQ(fake::state(closed).property_reads[gate.id], 0);
        EXPECT_EQ(fake::state(closed).property_writes[gate.id], 0);

        // Now the gate's bit stands alone. Together with the closed case this shows that the bit
        // is both needed and enough.
        dev.properties[27] = fake::u32_value(gate.bit);
        CapkitGrabber *g = open();
        EXPECT_TRUE(read(g, gate.id));
        EXPECT_TRUE(read(g, gate.id));
        EXPECT_TRUE(capkit_set_property(g, &w));
        EXPECT_EQ(fake::state(g).property_reads[gate.id], 2); // not cached
        EXPECT_EQ(fake::state(g).property_writes[gate.id], 1);
    }
}

TEST_F(Property, TheGateOpensOnceTheWordHasTheBit)
{
    dev.properties[27] = fake::u32_value(0);
    dev.properties[23] = fake::u32_value(5);
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    // The word is 0, so the gate is shut and the backend sees no read of 23.
    EXPECT_FALSE(read(g, 23));
    EXPECT_EQ(s.property_reads[23], 0);
    s.device.properties[27] = fake::u32_value(CAPKIT_CAP_PROPERTY_23); // a word of 0 is asked again
    EXPECT_TRUE(read(g, 23));
    EXPECT_TRUE(read(g, 23));
    // The refused read added nothing, and 23 is uncached, so the two later reads make 2.
    EXPECT_EQ(s.property_reads[23], 2);
}

TEST_F(Property, TheGateReadsTheWordApartFromTheCache)
{
    // 27 is cached by the property cache; the gate reads the backend directly.
    dev.properties[27] = fake::u32_value(0x04);
    dev.properties[23] = fake::u32_value(5);
    CapkitGrabber *g = open();
    // Fills the property cache with 27 before the gate needs the word. If the gate used that
    // cache, the count at the end would be 1.
    EXPECT_TRUE(read(g, 27));
    EXPECT_TRUE(read(g, 23));
    EXPECT_EQ(fake::state(g).property_reads[27], 2); // the cache's read and the word's
}

// A word that is not 0 is remembered, so the second call asks nothing. 0x4400 lies above the gate
// bits, which shows that the high bits pass through unchanged.
TEST_F(Property, CapabilityWordFromProperty27IsKept)
{
    dev.properties[27] = fake::u32_value(0x4400);
    CapkitGrabber *g = open();
    EXPECT_EQ(capkit_get_capabilities(g), 0x4400u);
    EXPECT_EQ(capkit_get_capabilities(g), 0x4400u);
    EXPECT_EQ(fake::state(g).property_reads[27], 1);
}

// 0 is not kept as an answer, whether the device said 0 or said nothing, so each of the two calls
// asks again.
TEST_F(Property, CapabilityWordOfZeroIsAskedAgain)
{
    dev.properties[27] = fake::u32_value(0);
    CapkitGrabber *g = open();
    EXPECT_EQ(capkit_get_capabilities(g), 0u);
    EXPECT_EQ(capkit_get_capabilities(g), 0u);
    EXPECT_EQ(fake::state(g).property_reads[27], 2);

    dev.properties.clear(); // nothing answered at all
    CapkitGrabber *silent = open();
    EXPECT_EQ(capkit_get_capabilities(silent), 0u);
    EXPECT_EQ(capkit_get_capabilities(silent), 0u);
    EXPECT_EQ(fake::state(silent).property_reads[27], 2);
    // With 27 unanswered the product id is asked for next, once per call. It is silent too, and
    // the word stays 0.
    EXPECT_EQ(fake::state(silent).property_reads[0], 2);
}

// Without property 27: the flag properties when answered, else fixed answers
// by product id (product ids 1 to 4 are older models with a row of their own).
TEST_F(Property, CapabilityWordFallback)
{
    struct Row {
        const char *what;
        uint16_t product_id;
        std::map<uint32_t, uint32_t> flags; // answered flag properties
        uint32_t word;
    };
    // A flag listed with 0 is answered; one left out is not, and then the fixed answer counts.
    // Model 4 shows the difference: silence gives 0x3F, three zeros give 0x07, so the fixed
    // answers add 0x38. A flag's size does not matter: 13 gives 0x08 for both 2 and 5.
    const std::vector<Row> rows = {
        {"file grabber answers", 0, {{8, 1}, {13, 0}, {17, 0}}, 0x20},
        {"unlisted id, nothing answered", 99, {}, 0x10},
        {"unlisted id, flags answered", 99, {{13, 2}, {17, 0}, {8, 0}}, 0x08},
        {"older model, nothing answered", 4, {}, 0x3F},
        {"older model, flags answered zero", 4, {{13, 0}, {17, 0}, {8, 0}}, 0x07},
        {"older model without 0x10", 1, {}, 0x01},
        {"older model, one flag answered", 2, {{13, 5}}, 0x19},
        {"older model, 17 answered zero", 3, {{17, 0}}, 0x03},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        dev.properties.clear();
        CapkitPropertyValue pid = {};
        // Id 0 has a two-byte type, so the value goes in through u16 and not through u32_value.
        pid.u16 = r.product_id;
        dev.properties[0] = pid;
        for (auto [id, v] : r.flags)
            dev.properties[id] = fake::u32_value(v);
        CapkitGrabber *g = open();
        EXPECT_EQ(capkit_get_capabilities(g), r.word);
        // The word's reads bypass the cache: a later read asks again.
        int before = fake::state(g).property_reads[0];
        // Id 0 is a cached id. One more backend read here means that working out the word left no
        // entry for it.
        EXPECT_TRUE(read(g, 0));
        EXPECT_EQ(fake::state(g).property_reads[0], before + 1);
    }
}

// Eight threads make 1600 reads of one cached id. Several may miss before the first answer is
// stored, so the count is a range from 1 to 8 and not exactly 1.
TEST_F(Property, CacheSharedBetweenThreads)
{
    dev.properties[18] = fake::text_value("Shared");
    CapkitGrabber *g = open();
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; i++)
        pool.emplace_back([&] {
            for (int n = 0; n < 200; n++) {
                CapkitProperty p;
                if (!read(g, 18, &p) || strcmp(p.value.text, "Shared") != 0)
                    wrong++;
            }
        });
    // Joining before the checks makes the counters final.
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(fake::state(g).property_reads[18], 1);
    EXPECT_LE(fake::state(g).property_reads[18], 8); // at most one miss per thread
}

// Type 11 is left out because its copy ends with the text and returns a length that depends on it;
// the next test covers it.
TEST(TypeWiseCopy, BytesByType)
{
    for (const IdRow &r : kIds) {
        if (r.type == 11)
            continue;
        SCOPED_TRACE(r.id);
        uint8_t src[256], dst[256];
        for (int i = 0; i < 256; i++)
            src[i] = (uint8_t)(i + 1);
        // 0xEE marks the target so the loop below can see a copy that runs past the type's size.
        // For a 4-byte type, bytes 4 to 255 must still be 0xEE.
        memset(dst, 0xEE, sizeof(dst));
        EXPECT_EQ(capkit_property_copy_value(r.type, dst, src), r.size);
        EXPECT_EQ(memcmp(dst, src, r.size), 0);
        for (int i = r.size; i < 256; i++)
            ASSERT_EQ(dst[i], 0xEE) << i;
    }
    uint8_t src[256], dst[256];
    memset(src, 7, sizeof(src));
    EXPECT_EQ(capkit_property_copy_value(-1, dst, src), 256); // no type: the whole value
    EXPECT_EQ(dst[255], 7);
}

TEST(TypeWiseCopy, TextsKeep255CharactersAndANul)
{
    std::string long_text(300, 'x');
    CapkitProperty p;
    memset(&p, 0xEE, sizeof(p));
    // 300 characters do not fit: 255 are kept and a NUL fills the last place, so 256 bytes are
    // reported.
    EXPECT_EQ(capkit_property_copy_value(11, p.value.bytes, long_text.c_str()), 256);
    EXPECT_EQ(strlen(p.value.text), 255u);
    EXPECT_EQ(p.value.bytes[255], 0);

    memset(&p, 0xEE, sizeof(p));
    // Five characters and their NUL make 6, although the value has room for 256.
    EXPECT_EQ(capkit_property_copy_value(11, p.value.bytes, "short"), 6);
    EXPECT_STREQ(p.value.text, "short");
    EXPECT_EQ(p.value.bytes[255], 0); // forced even behind a short text
}

} // namespace
