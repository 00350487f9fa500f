// MD5 reference digests and the generator's fixed recipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "clib/md5.h"
#include "clib/random.h"
#include "clib/str.h"
#include "clib/util.h"

namespace {

// Compares MD5 digests with fixed expected values, both in one call and through a context's
// operation table, and pins the random generator to exact draws for a given seed. The generator
// tests run from single-threaded sequences and range checks to concurrent use of the shared
// instance and to a caller-supplied kind that counts upward. Exact values work because a seed
// fully determines the draws that follow it, so a changed recipe fails here even if its output
// still looks random.
std::string hex(const uint8_t *d, size_t n)
{
    std::string s;
    // Two hex digits plus the terminating NUL that snprintf writes; with room for two bytes the
    // second digit would be cut off.
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof(two), "%02x", d[i]);
        s += two;
    }
    return s;
}

}  // namespace

TEST(Md5, ReferenceDigests)
{
    const struct {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        uint8_t digest[16];
        // strlen leaves the terminating NUL out of the hash, so the first case digests zero bytes.
        md5_digest(c.text, strlen(c.text), digest);
        EXPECT_EQ(hex(digest, 16), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, ContextThroughItsTable)
{
    Md5Context *ctx = md5_new();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(object_kind_name(ctx), "MD-5");
    EXPECT_EQ(ctx->ops->length, 16);
    const char *text = "message digest";
    // Feeding one byte per call makes the context carry a partly filled block between updates; the
    // digest must still equal the one-call result for the same text.
    for (const char *p = text; *p; p++)
        ctx->ops->update(ctx, p, 1);
    uint8_t digest[16];
    ctx->ops->final(ctx, digest);
    EXPECT_EQ(hex(digest, 16), "f96b697d7cb7938d525a2f31aaf161d0");
    ctx->ops->free(ctx);
}

TEST(Random, TheExampleSequence)
{
    Random *r = random_new(nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(random_is_locking(r));
    EXPECT_EQ(random_set_seed(r, 42), 42);
    std::vector<int> got;
    for (int i = 0; i < 8; i++)
        got.push_back(random_next_int(r, 10));
    EXPECT_EQ(got, (std::vector<int>{0, 3, 8, 4, 0, 5, 5, 8}));
    EXPECT_EQ(random_seed(r), 42);
    EXPECT_TRUE(random_can_report_seed(r));
    // The advanced state reported as a seed: seeding with it continues the sequence.
    int64_t state = random_state_seed(r);
    // The state is taken after eight draws, so it has moved on from the seed, while random_seed
    // still reports 42.
    EXPECT_NE(state, 42);
    int next = random_next_int(r, 10);
    random_set_seed(r, state);
    EXPECT_EQ(random_next_int(r, 10), next);
    // A bound of zero leaves no value to draw; the answer is -1, which a valid draw cannot
    // produce.
    EXPECT_EQ(random_next_int(r, 0), -1);
    random_delete(r);
}

TEST(Random, DrawsStayInRange)
{
    Random *r = random_new(nullptr);
    random_set_locking(r, false);
    random_set_seed(r, 7);
    for (int i = 0; i < 2000; i++) {
        // The bound lies just above a power of two, so the greatest legal draw is exactly 1 << 30,
        // which is why the second check uses LE and not LT.
        int32_t n = random_next_int(r, (1 << 30) + 1);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 1 << 30);
        int64_t l = random_next_long(r, (1LL << 62) + 3);
        ASSERT_GE(l, 0);
        ASSERT_LT(l, (1LL << 62) + 3);
        int64_t big = random_next_long(r, INT64_MAX);
        ASSERT_GE(big, 0);
        double d = random_next_double(r);
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        float f = random_next_float(r);
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        ASSERT_TRUE(std::isfinite(random_next_gaussian(r)));
    }
    random_delete(r);
}

TEST(Random, SharedGeneratorUnderConcurrentDraws)
{
    Random *shared = random_default();
    ASSERT_EQ(shared, random_default());
    EXPECT_TRUE(random_is_locking(shared));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([shared] {
            for (int i = 0; i < 2000; i++) {
                random_next32(shared);
                random_next_gaussian(shared);
                // Reseeding while other threads draw makes the values depend on scheduling, so
                // nothing is asserted about them; the test passes by finishing.
                random_set_seed(shared, i);
            }
        });
    for (auto &t : threads)
        t.join();  // the recipe's nested locking would deadlock here
}

TEST(Random, UniqueSeedsNeverRepeat)
{
    const int64_t before = time_millis();
    int64_t a = random_unique_seed();
    int64_t b = random_unique_seed();
    const int64_t after = time_millis();
    EXPECT_GT(b, a);
    // the clock's millisecond by then, or within the same one, one more
    EXPECT_LE(b, std::max(after, a + 1));
    EXPECT_LE(std::llabs(a - before), 1000);
}

namespace {

// A kind that cannot report its seed and counts to the top bits.
struct Counter {
    uint32_t value;
};
void *counter_create(Random *) { return new Counter{0}; }
void counter_set_seed(void *s, int64_t seed) { static_cast<Counter *>(s)->value = static_cast<uint32_t>(seed); }
int32_t counter_next(void *s, int bits)
{
    // The increment comes before the value is used, so the first draw after seeding with 10 is 11.
    uint32_t v = ++static_cast<Counter *>(s)->value;
    // Shifting a 32-bit one by 32 is undefined, so a full-width draw bypasses the mask. For 3 bits
    // the mask is (1 << 3) - 1 = 7.
    return static_cast<int32_t>(bits == 32 ? v : v & ((1u << bits) - 1));
}
void counter_destroy(void *s) { delete static_cast<Counter *>(s); }
// The null entry stands where a kind would supply its seed reporting; PluggableKind checks that
// the generator notices it.
const RandomKind counter_kind = {counter_create, counter_set_seed, counter_next, nullptr, counter_destroy};

}  // namespace

TEST(Random, PluggableKind)
{
    Random *r = random_new(&counter_kind);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(random_can_report_seed(r));
    EXPECT_EQ(random_state_seed(r), 0);
    random_set_seed(r, 10);
    EXPECT_EQ(random_next32(r), 11);
    // A 64-bit draw takes two 32-bit draws, the first as the high half: the counter stands at 11,
    // so they are 12 and 13.
    EXPECT_EQ(random_next64(r), (12LL << 32) + 13);
    random_delete(r);
}
