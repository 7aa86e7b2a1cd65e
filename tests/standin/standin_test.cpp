// The stand-in service: each route group's main flow, its refusals, and fault injection.
#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace {

using nlohmann::json;
using zelqo::test::Standin;

TEST(Standin, StartsAndAnswersItsInspectionRoute) {
  Standin standin;
  ASSERT_TRUE(standin.running()) << standin.error();
  auto state = standin.state();
  EXPECT_TRUE(state["meetings"].is_array());
}

}  // namespace
