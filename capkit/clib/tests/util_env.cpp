// Every test of this binary runs with the library started.
#include <gtest/gtest.h>

#include "clib/util.h"

namespace {

class UtilEnvironment : public testing::Environment {
public:
    void SetUp() override { util_init(); }
    void TearDown() override { util_deinit(); }
};

testing::Environment *const environment = testing::AddGlobalTestEnvironment(new UtilEnvironment);

}  // namespace
