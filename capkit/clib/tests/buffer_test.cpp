// Buffer: the ring's index rules, a randomised comparison with a deque, and
// the ownership rules of steal, trim and access.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "clib/buffer.h"
#include "clib/mem.h"

namespace {

// Reads the ring in logical order straight from the fields, so checking never moves the bytes, as
// buffer_access may. With start 3, capacity 8 and 8 bytes stored it visits indexes 3 to 7, then 0
// to 2. An empty buffer skips the loop, so a capacity of 0 is never used as a divisor.
std::vector<uint8_t> content(const Buffer &b)
{
    std::vector<uint8_t> out;
    uint64_t size = buffer_size(&b);
    for (uint64_t i = 0; i < size; i++)
        out.push_back(b.data[(b.start + i) % b.capacity]);
    return out;
}

// The last argument 1 hands the block to the buffer; tests that lend their own array pass 0. The
// ceiling is set after the init call so that the call cannot overwrite it.
void init_owned(Buffer *b, uint64_t capacity, uint64_t max_size)
{
    buffer_init_with_storage(b, mem_alloc(capacity), capacity, 1);
    b->max_size = max_size;
}

// Consecutive values, wrapping from 255 to 0, make a lost, repeated or misplaced byte show up in a
// comparison. bytes(6, 3) is 6, 7, 8.
std::vector<uint8_t> bytes(uint8_t first, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Returns how many bytes were stored. With flag 0 a put that does not fit stores nothing; with
// flag 1 it stores the leading bytes that do.
uint64_t put(Buffer *b, const std::vector<uint8_t> &v, int flag = 0)
{
    return buffer_put(b, v.data(), v.size(), flag);
}

// One step of a table case: an operation, its result and the indexes after it.
enum class Op { Put, Get, Reserve, Unput };
// The full flag is part of the expectation because start == end describes both an empty ring and a
// wrapped full one. For Reserve the result is 1 or 0, for the other operations a byte count.
struct Step {
    Op op;
    uint64_t n;
    int flag;
    uint64_t result;
    uint64_t start, end, capacity;
    bool full;
};
// The steps share one buffer, so the indexes expected of a step depend on those before it.
struct Case {
    const char *name;
    uint64_t capacity, max_size;
    std::vector<Step> steps;
};

}  // namespace

TEST(Buffer, IndexRulesOfTheRing)
{
    const uint64_t U = BUFFER_UNLIMITED;
    // Two rules are easy to miss. A put that ends exactly at the capacity leaves end at 8 without
    // the full flag, which is set only when the content wraps round to start. And emptying a
    // wrapped ring leaves both indexes at 3, while consuming unwrapped content up to end sets them
    // to 0. In the last case 4 bytes sit at start = end = 2; one more byte doubles the capacity to
    // 8, moves the content to 0..3 and lands at index 4, giving end 5.
    const std::vector<Case> cases = {
        {"a full put does not wrap", 8, 8,
         {{Op::Put, 8, 0, 8, 0, 8, 8, false}, {Op::Put, 1, 0, 0, 0, 8, 8, false}}},
        {"wrapped content fills the ring", 8, 8,
         {{Op::Put, 5, 0, 5, 0, 5, 8, false},
          {Op::Get, 3, 0, 3, 3, 5, 8, false},
          {Op::Put, 6, 0, 6, 3, 3, 8, true},
          {Op::Get, 8, 0, 8, 3, 3, 8, false},
          {Op::Put, 2, 0, 2, 3, 5, 8, false}}},
        {"reserve past the ceiling", 8, 10,
         {{Op::Reserve, 12, 0, 0, 0, 0, 8, false}, {Op::Reserve, 12, 1, 1, 0, 0, 10, false}}},
        {"grow as allowed stores what fits", 8, 8,
         {{Op::Put, 5, 0, 5, 0, 5, 8, false}, {Op::Put, 10, 1, 3, 0, 8, 8, false}}},
        {"consuming up to end resets both", 8, U,
         {{Op::Put, 4, 0, 4, 0, 4, 8, false}, {Op::Get, 4, 0, 4, 0, 0, 8, false}}},
        {"unput past the size clears", 8, U,
         {{Op::Put, 5, 0, 5, 0, 5, 8, false}, {Op::Unput, 9, 0, 5, 0, 0, 8, false}}},
        {"unput wraps below index 0 and clears full", 8, 8,
         {{Op::Put, 6, 0, 6, 0, 6, 8, false},
          {Op::Get, 4, 0, 4, 4, 6, 8, false},
          {Op::Put, 6, 0, 6, 4, 4, 8, true},
          {Op::Unput, 6, 0, 6, 4, 6, 8, false}}},
        {"growth unwraps the content", 4, U,
         {{Op::Put, 4, 0, 4, 0, 4, 4, false},
          {Op::Get, 2, 0, 2, 2, 4, 4, false},
          {Op::Put, 2, 0, 2, 2, 2, 4, true},
          {Op::Put, 1, 0, 1, 0, 5, 8, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        init_owned(&b, c.capacity, c.max_size);
        // The deque holds what the buffer should contain, front first, and is updated by the
        // results the buffer returns.
        std::deque<uint8_t> model;
        uint8_t next = 1;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            uint64_t r = 0;
            switch (s.op) {
            case Op::Put: {
                std::vector<uint8_t> v = bytes(next, s.n);
                r = put(&b, v, s.flag);
                // Only the first r bytes enter the model, because a put with flag 1 may store just
                // a prefix.
                model.insert(model.end(), v.begin(), v.begin() + r);
                // Advancing by r keeps the stored bytes consecutive across puts: after 5 bytes and
                // then 3 of 10, next is 9.
                next = static_cast<uint8_t>(next + r);
                break;
            }
            case Op::Get: {
                std::vector<uint8_t> out(s.n);
                r = buffer_get(&b, out.data(), s.n);
                for (uint64_t k = 0; k < r; k++) {
                    EXPECT_EQ(out[k], model.front());
                    model.pop_front();
                }
                break;
            }
            case Op::Reserve:
                r = buffer_reserve(&b, s.n, s.flag);
                break;
            case Op::Unput:
                r = buffer_unput(&b, s.n);
                // Unput removes the newest bytes, so the model shrinks at its back. Asking for 9
                // of 5 returns 5 and empties it.
                model.resize(model.size() - r);
                break;
            }
            // EXPECT rather than ASSERT lets one bad step report all its wrong fields and still
            // reach buffer_destroy.
            EXPECT_EQ(r, s.result);
            EXPECT_EQ(b.start, s.start);
            EXPECT_EQ(b.end, s.end);
            EXPECT_EQ(b.capacity, s.capacity);
            EXPECT_EQ((b.flags & BUFFER_FULL) != 0, s.full);
            // Right indexes do not prove right bytes, above all after growth has moved them, so
            // the content is compared too.
            EXPECT_EQ(content(b), std::vector<uint8_t>(model.begin(), model.end()));
        }
        buffer_destroy(&b);
    }
}

TEST(Buffer, PartialPutAfterWrapLandsAtTheStartIndex)
{
    // From start = end = 3 a put of 2 bytes goes to indexes 3 and 4.
    Buffer b;
    init_owned(&b, 8, 8);
    put(&b, bytes(1, 5));
    // A null destination consumes the bytes without copying them. Here start moves to 3, and the
    // next put fills 5, 6, 7, 0, 1 and 2.
    buffer_get(&b, nullptr, 3);
    put(&b, bytes(6, 6));
    buffer_get(&b, nullptr, 8);
    put(&b, {0xAA, 0xBB});
    // The raw array is read on purpose: content() follows start, so it would also accept the two
    // bytes at another place.
    EXPECT_EQ(b.data[3], 0xAA);
    EXPECT_EQ(b.data[4], 0xBB);
    buffer_destroy(&b);
}

TEST(Buffer, MatchesADequeUnderRandomOperations)
{
    // The fixed seed and the standard's exact definition of mt19937 give the same operations each
    // time the test runs.
    std::mt19937 rng(20240611);
    for (int run = 0; run < 300; run++) {
        uint64_t capacity = rng() % 9 + 1;
        int mode = run % 3;  // 0 owned and unlimited, 1 owned with a ceiling, 2 caller storage
        // Owned storage with a ceiling may grow by 0 to 5 bytes. Caller storage gets its own
        // capacity as ceiling, so that no operation needs a larger block.
        uint64_t max_size = mode == 0 ? BUFFER_UNLIMITED : capacity + (mode == 1 ? rng() % 6 : 0);
        std::vector<uint8_t> storage(capacity);
        Buffer b;
        if (mode == 2) {
            buffer_init_with_storage(&b, storage.data(), capacity, 0);
            b.max_size = max_size;
        } else {
            init_owned(&b, capacity, max_size);
        }
        std::deque<uint8_t> model;
        uint8_t next = 0;
        // The sum cannot overflow: 200 steps of at most 7 bytes keep the model small even when the
        // ceiling is BUFFER_UNLIMITED.
        auto fits = [&](uint64_t n) { return model.size() + n <= max_size; };
        SCOPED_TRACE(testing::Message() << "run " << run);  // deterministic: rerun to see the step
        for (int step = 0; step < 200; step++) {
            // Zero is included, so the operations also meet empty requests.
            uint64_t n = rng() % 7;
            uint64_t space = n + 1;  // append_space of at least one byte
            switch (rng() % 10) {
            case 0: {
                int flag = rng() % 2;
                std::vector<uint8_t> v = bytes(next, n);
                // With a ceiling of 10 and 8 bytes held, a put of 5 stores 2 with the flag and 0
                // without it.
                uint64_t expected = fits(n) ? n : flag ? max_size - model.size() : 0;
                ASSERT_EQ(put(&b, v, flag), expected);
                model.insert(model.end(), v.begin(), v.begin() + expected);
                next = static_cast<uint8_t>(next + expected);
                break;
            }
            case 1:
            case 2: {
                // One spare byte keeps out.data() from being null when n is 0, since a null
                // destination means discard.
                std::vector<uint8_t> out(n + 1);
                uint64_t got = buffer_get(&b, out.data(), n);
                ASSERT_EQ(got, std::min<uint64_t>(n, model.size()));
                for (uint64_t k = 0; k < got; k++) {
                    ASSERT_EQ(out[k], model.front());
                    model.pop_front();
                }
                break;
            }
            case 3: {
                std::vector<uint8_t> v = bytes(next, n);
                // The bytes go in front of the content and keep their own order: pushing x y onto
                // a b reads x y a b. It is all or nothing, like a put without the flag.
                ASSERT_EQ(buffer_push_back(&b, v.data(), n), fits(n));
                if (fits(n))
                    model.insert(model.begin(), v.begin(), v.end());
                next = static_cast<uint8_t>(next + n);
                break;
            }
            case 4:
                ASSERT_EQ(buffer_unput(&b, n), std::min<uint64_t>(n, model.size()));
                model.resize(model.size() - std::min<uint64_t>(n, model.size()));
                break;
            case 5: {
                // The space must be one contiguous run, because it is filled through a plain
                // pointer even if the ring had wrapped. It counts as content at once, so it has to
                // be filled before the comparison below.
                uint8_t *p = static_cast<uint8_t *>(buffer_append_space(&b, space));
                ASSERT_EQ(p != nullptr, fits(space));
                for (uint64_t k = 0; p && k < space; k++) {
                    p[k] = next;
                    model.push_back(next++);
                }
                break;
            }
            case 6: {
                // The pointer must give the whole content in one piece. For an empty buffer the
                // result is left unchecked.
                uint8_t *p = static_cast<uint8_t *>(buffer_access(&b));
                if (!model.empty()) {
                    ASSERT_NE(p, nullptr);
                    ASSERT_EQ(std::vector<uint8_t>(p, p + model.size()),
                              std::vector<uint8_t>(model.begin(), model.end()));
                }
                break;
            }
            case 7:
                // Trimming may change the capacity and the indexes but not the content, which the
                // checks after the switch confirm.
                buffer_trim(&b);
                break;
            case 8: {
                // The low byte comes first here, and the value goes in whole or not at all.
                ASSERT_EQ(buffer_put_i32(&b, 0x01020304), fits(4));
                if (fits(4))
                    model.insert(model.end(), {4, 3, 2, 1});
                break;
            }
            case 9: {
                int16_t v = 0;
                bool enough = model.size() >= 2;
                ASSERT_EQ(buffer_get_i16(&b, &v), enough);
                if (enough) {
                    // The cast stops sign extension from spoiling the comparison: bytes 0x34 0xFF
                    // make 0xFF34, which is -204 as an int16_t but 65332 on the right-hand side.
                    ASSERT_EQ(static_cast<uint16_t>(v), model[0] | model[1] << 8);
                    model.erase(model.begin(), model.begin() + 2);
                }
                break;
            }
            }
            ASSERT_EQ(buffer_size(&b), model.size());
            // The index invariant after each step: end may equal the capacity, start may not. With
            // no storage at all the strict bound cannot hold, so it is skipped.
            ASSERT_LE(b.end, b.capacity);
            if (b.capacity) {
                ASSERT_LT(b.start, b.capacity);
            }
            if (model.size()) {
                ASSERT_EQ(content(b), std::vector<uint8_t>(model.begin(), model.end()));
            }
        }
        buffer_destroy(&b);
    }
}

TEST(Buffer, TypedValuesFollowTheByteOrder)
{
    Buffer b;
    buffer_init(&b);
    b.byte_order = BYTE_ORDER_BIG;
    ASSERT_TRUE(buffer_put_i16(&b, 0x1234));
    ASSERT_TRUE(buffer_put_i32(&b, -2));
    ASSERT_TRUE(buffer_put_i64(&b, 0x0102030405060708LL));
    // The order is looked up on each put, so one buffer can mix both. The same 0x1234 is stored as
    // 12 34 above and as 34 12 here.
    b.byte_order = BYTE_ORDER_LITTLE;
    ASSERT_TRUE(buffer_put_i16(&b, 0x1234));
    const uint8_t expected[] = {0x12, 0x34, 0xff, 0xff, 0xff, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12};
    ASSERT_EQ(buffer_size(&b), sizeof(expected));
    EXPECT_EQ(0, memcmp(buffer_access(&b), expected, sizeof(expected)));

    // The first 14 bytes were written big-endian and are read back that way. That leaves 2 bytes,
    // too few for the 32-bit read below.
    b.byte_order = BYTE_ORDER_BIG;
    int16_t v16;
    int32_t v32;
    int64_t v64;
    ASSERT_TRUE(buffer_get_i16(&b, &v16));
    ASSERT_TRUE(buffer_get_i32(&b, &v32));
    ASSERT_TRUE(buffer_get_i64(&b, &v64));
    EXPECT_EQ(v16, 0x1234);
    EXPECT_EQ(v32, -2);
    EXPECT_EQ(v64, 0x0102030405060708LL);
    EXPECT_FALSE(buffer_get_i32(&b, &v32));  // two bytes left: nothing consumed
    EXPECT_EQ(buffer_size(&b), 2u);
    EXPECT_TRUE(buffer_get_i16(&b, nullptr));
    buffer_destroy(&b);
}

TEST(Buffer, TypedPutIsAllOrNothing)
{
    Buffer b;
    init_owned(&b, 8, 10);
    put(&b, bytes(0, 8));
    // Four more bytes would need 12 against a ceiling of 10. There is room for 2, so a partial
    // write would show up as a size other than 8. The 16-bit value then fits exactly.
    EXPECT_FALSE(buffer_put_i32(&b, 7));
    EXPECT_EQ(buffer_size(&b), 8u);
    EXPECT_TRUE(buffer_put_i16(&b, 7));
    EXPECT_EQ(buffer_size(&b), 10u);
    buffer_destroy(&b);
}

TEST(Buffer, StaticBufferIsReadOnlyAndFull)
{
    const uint8_t data[4] = {9, 8, 7, 6};
    Buffer b;
    buffer_init_static(&b, data, sizeof(data));
    EXPECT_EQ(buffer_size(&b), 4u);
    EXPECT_TRUE(buffer_is_read_only(&b));
    EXPECT_EQ(put(&b, {1}), 0u);
    EXPECT_FALSE(buffer_push_back(&b, data, 1));
    EXPECT_EQ(buffer_append_space(&b, 1), nullptr);
    EXPECT_FALSE(buffer_put_i8(&b, 1));
    // Reading only moves the indexes, so it works on read-only data. After the four bytes the next
    // read fails.
    for (uint8_t expected : data) {
        int8_t v;
        ASSERT_TRUE(buffer_get_i8(&b, &v));
        EXPECT_EQ(static_cast<uint8_t>(v), expected);
    }
    EXPECT_FALSE(buffer_get_i8(&b, nullptr));
    buffer_destroy(&b);
}

TEST(Buffer, StealNeverHandsOutStorageTheBufferDoesNotOwn)
{
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    Buffer b;
    buffer_init_static(&b, data, sizeof(data));
    uint64_t size = 0;
    uint8_t *stolen = static_cast<uint8_t *>(buffer_steal(&b, &size));
    ASSERT_NE(stolen, nullptr);
    // The caller frees a stolen block with mem_free, so it must be a fresh copy and not the static
    // array.
    EXPECT_NE(stolen, data);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(0, memcmp(stolen, data, 5));
    // Stealing leaves the buffer without storage, which is why it is initialised again below
    // without a destroy.
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(buffer_size(&b), 0u);
    mem_free(stolen);  // a library block: ASan checks it

    // Caller storage filled exactly: trimming changes nothing, so it is copied too.
    uint8_t storage[4];
    buffer_init_with_storage(&b, storage, sizeof(storage), 0);
    put(&b, bytes(10, 4));
    stolen = static_cast<uint8_t *>(buffer_steal(&b, &size));
    ASSERT_NE(stolen, nullptr);
    EXPECT_NE(stolen, storage);
    EXPECT_EQ(std::vector<uint8_t>(stolen, stolen + size), bytes(10, 4));
    mem_free(stolen);

    // Owned wrapped content comes back in order.
    init_owned(&b, 6, 6);
    // The second put finds end at 6 and continues at indexes 0 to 2, so the ring holds 4 5 at its
    // tail and 6 7 8 at its front.
    put(&b, bytes(0, 6));
    buffer_get(&b, nullptr, 4);
    put(&b, bytes(6, 3));
    stolen = static_cast<uint8_t *>(buffer_steal(&b, &size));
    EXPECT_EQ(std::vector<uint8_t>(stolen, stolen + size), bytes(4, 5));
    mem_free(stolen);

    buffer_init(&b);
    EXPECT_EQ(buffer_steal(&b, &size), nullptr);
    // The size is written even when there is nothing to steal; it still held 5 from the block
    // before.
    EXPECT_EQ(size, 0u);
}

TEST(Buffer, AccessRotatesCallerStorageInPlace)
{
    // The two parts have lengths 5 and 1, 3 and 3, then 1 and 5, so either side of the rotation
    // gets to be the longer one. For 3 the storage goes from 6 7 8 3 4 5 to 3 4 5 6 7 8.
    for (uint64_t got : {1, 3, 5}) {
        SCOPED_TRACE(got);
        uint8_t storage[6];
        Buffer b;
        buffer_init_with_storage(&b, storage, sizeof(storage), 0);
        b.max_size = 6;
        put(&b, bytes(0, 6));
        buffer_get(&b, nullptr, got);
        put(&b, bytes(6, got));
        // Confirms the setup: the ring is full and wrapped, so access has to move bytes.
        ASSERT_EQ(b.start, b.end);
        uint8_t *p = static_cast<uint8_t *>(buffer_access(&b));
        EXPECT_EQ(p, storage);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 6), bytes(static_cast<uint8_t>(got), 6));
        EXPECT_EQ(b.data, storage);
        buffer_destroy(&b);
    }
}

TEST(Buffer, AppendSpaceRefusesSizesThatWrap)
{
    Buffer b;
    buffer_init(&b);
    put(&b, bytes(0, 3));
    // Added to the 3 bytes held, these sizes would wrap to 2 and 1 and pass for small requests.
    // Both must be refused with the content untouched.
    EXPECT_EQ(buffer_append_space(&b, UINT64_MAX), nullptr);
    EXPECT_EQ(buffer_append_space(&b, UINT64_MAX - 1), nullptr);
    EXPECT_EQ(buffer_size(&b), 3u);
    EXPECT_EQ(content(b), bytes(0, 3));
    uint8_t *zeros = static_cast<uint8_t *>(buffer_append_zeros(&b, 2));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(content(b), (std::vector<uint8_t>{0, 1, 2, 0, 0}));
    EXPECT_EQ(put(&b, bytes(0, 1), 1), 1u);
    buffer_destroy(&b);
}

TEST(Buffer, HeapRecordsAndAdoptedData)
{
    uint8_t *data = static_cast<uint8_t *>(mem_alloc(3));
    memcpy(data, "xyz", 3);
    Buffer *b = buffer_new_with_data(data, 3);  // takes the block over: LSan checks it is freed
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(content(*b), (std::vector<uint8_t>{'x', 'y', 'z'}));
    // The adopted block is full with its 3 bytes, so this put has to grow it.
    EXPECT_EQ(put(b, {'!'}), 1u);
    buffer_delete(b);
    b = buffer_new_static("ab", 2);
    EXPECT_TRUE(buffer_is_read_only(b));
    // Deleting frees the record but must leave the string literal alone.
    buffer_delete(b);
    buffer_delete(nullptr);
}

TEST(Buffer, DestroyLeavesCallerStorageAlone)
{
    uint8_t storage[8];
    Buffer b;
    buffer_init_with_storage(&b, storage, sizeof(storage), 0);
    put(&b, bytes(1, 3));
    buffer_destroy(&b);
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(b.capacity, 8u);
    EXPECT_EQ(content(b), bytes(1, 3));
}

TEST(Buffer, MoveTakesFromTheFrontOfAWrappedSource)
{
    Buffer src, dst;
    init_owned(&src, 5, 5);
    buffer_init(&dst);
    put(&src, bytes(0, 5));
    buffer_get(&src, nullptr, 3);
    put(&src, bytes(5, 2));  // wrapped: 3 4 | 5 6
    put(&dst, {0xEE});
    // The move crosses the wrap, taking 3 4 from the tail and 5 from index 0, and appends after
    // the 0xEE already there. Moving a buffer onto itself moves nothing.
    EXPECT_EQ(buffer_move(&src, &dst, 3), 3u);
    EXPECT_EQ(content(dst), (std::vector<uint8_t>{0xEE, 3, 4, 5}));
    EXPECT_EQ(content(src), (std::vector<uint8_t>{6}));
    EXPECT_EQ(buffer_move(&src, &src, 1), 0u);
    buffer_destroy(&src);
    buffer_destroy(&dst);
}

TEST(Buffer, ByteOrderConversions)
{
    // The arguments are the value, its present order and the wanted one, with 1234 for
    // little-endian and 4321 for big-endian. Only the low 16 bits are swapped; the upper half,
    // 0xAABB, passes through.
    EXPECT_EQ(byteorder_conv16(0xAABB1234u, 1234, 4321), 0xAABB3412u);
    EXPECT_EQ(byteorder_conv16(0xAABB1234u, 4321, 4321), 0xAABB1234u);
    EXPECT_EQ(byteorder_conv32(0x11223344u, 1234, 4321), 0x44332211u);
    EXPECT_EQ(byteorder_conv32(0x11223344u, 1234, 1234), 0x11223344u);
    EXPECT_EQ(byteorder_conv64(0x1122334455667788ULL, 4321, 1234), 0x8877665544332211ULL);
    EXPECT_EQ(byteswap16(0x00015557u), 0x00015755u);
    EXPECT_EQ(byteswap32(0x7F000001u), 0x0100007Fu);
    EXPECT_EQ(byteswap64(1), 1ULL << 56);
}
