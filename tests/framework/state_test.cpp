/*
 * Tests that a state registry holds at most one object per type. Looking a type up before managing
 * it, or managing it twice, ends the process with code 101. try_manage instead refuses a second
 * object and returns false.
 */
#include <gtest/gtest.h>

#include "framework/state.h"

namespace zelqo_desktop_lib::recorder {
struct RecorderState {
  // This is the name the fatal messages print for the type.
  static constexpr std::string_view kTypeName = "zelqo_desktop_lib::recorder::RecorderState";
  int value = 0;
};
}  // namespace zelqo_desktop_lib::recorder

using zelqo_desktop_lib::recorder::RecorderState;

TEST(ManagedStates, OneObjectPerType) {
  zelqo::StateRegistry reg;
  EXPECT_EQ(reg.try_state<RecorderState>(), nullptr);
  auto first = std::make_shared<RecorderState>();
  first->value = 7;
  reg.manage(first);
  EXPECT_EQ(reg.state<RecorderState>().value, 7);
  // The handle's registration reports the refusal and drops the new value.
  auto second = std::make_shared<RecorderState>();
  EXPECT_FALSE(reg.try_manage(second));
  // A use count of 1 shows the registry kept no reference to the refused object.
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(reg.state<RecorderState>().value, 7);
}

TEST(ManagedStatesDeathTest, RegisteredTwiceOnTheBuilderIsFatal) {
  EXPECT_EXIT(
      {
        zelqo::StateRegistry reg;
        reg.manage(std::make_shared<RecorderState>());
        reg.manage(std::make_shared<RecorderState>());
      },
      testing::ExitedWithCode(101),
      "state for type 'zelqo_desktop_lib::recorder::RecorderState' is already being managed");
}

TEST(ManagedStatesDeathTest, LookedUpBeforeManaged) {
  EXPECT_EXIT(
      {
        zelqo::StateRegistry reg;
        (void)reg.state<RecorderState>();
      },
      testing::ExitedWithCode(101), "state\\(\\) called before manage\\(\\) for zelqo_desktop_lib::recorder::RecorderState");
}
