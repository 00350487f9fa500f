// The model-name tables: a name for every product id the table covers, the
// caller's text for the others, and model codes by their leading letters.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capkit/capkit.h"

namespace {

TEST(ModelNames, ProductIdNames)
{
    std::set<std::string> names;
    for (uint32_t id = 0; id < CAPKIT_PRODUCT_ID_COUNT; id++) {
        const char *name = capkit_product_id_name(id, nullptr);
        ASSERT_NE(name, nullptr) << id;
        EXPECT_NE(name[0], '\0') << id;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), size_t(CAPKIT_PRODUCT_ID_COUNT)) << "every model has its own name";
    EXPECT_EQ(CAPKIT_PRODUCT_ID_COUNT, 44);
    for (uint32_t id : {44u, 1000u, 0xFFFFFFFFu})
        EXPECT_STREQ(capkit_product_id_name(id, "KESTRELNET"), "KESTRELNET") << id;
    EXPECT_EQ(capkit_product_id_name(44, nullptr), nullptr);
}

TEST(ModelNames, ModelCodes)
{
    struct Case {
        const char *code;
        uint32_t product_id;
    } cases[] = {
        {"MRL", 19},    {"MRL00123", 19}, {"mrl-7", 19}, {"KDP4", 4},  {"SKR", 33},
        {"MR123", 0},   {"MRLX1", 0},     {"", 0},       {"123", 0},   {"ZZZ9", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(capkit_model_code_product_id(c.code), c.product_id) << c.code;
    EXPECT_EQ(capkit_model_code_product_id(nullptr), 0u);
    // A code's product has a name of its own.
    EXPECT_STREQ(capkit_product_id_name(capkit_model_code_product_id("MRL1"), ""), "Morvane Merlin");
}

} // namespace
