// A fixture base whose test suite shares one stand-in service (see standin_fixture.h), its
// address exported to this process for the suite's lifetime.
#pragma once

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace zelqo::test {

class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new Standin();
    if (standin_->running()) standin_->export_env();
  }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // Fails the test (fatally) when the stand-in did not start; drops the faults an earlier test
  // left. A fixture's own SetUp calls it under ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    ASSERT_TRUE(standin_->running()) << standin_->error();
    standin_->clear_faults();
  }

  static inline Standin* standin_ = nullptr;
};

}  // namespace zelqo::test
