// A fixture base whose test suite shares one private sound server (see pulse_daemon.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/pulse_daemon.h"

namespace zelqo::test {

template <class Base = ::testing::Test>
class PulseSuite : public Base {
 protected:
  static void SetUpTestSuite() { daemon_ = new PulseDaemon(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Sets the script's default source and sink again; a busy machine may make pactl time out
  // once, so each is tried for a while. Fails the test (fatally) when either does not take.
  static void use_default_devices() {
    for (const auto& cmd : {"set-default-source " + daemon_->env("ZELQO_TEST_MIC_SOURCE"),
                            "set-default-sink " + daemon_->env("ZELQO_TEST_OUTPUT_SINK")}) {
      std::string out;
      ASSERT_TRUE(wait_until([&] { return pactl(cmd, &out); }, std::chrono::seconds(10))) << out;
    }
  }

  static inline PulseDaemon* daemon_ = nullptr;
};

}  // namespace zelqo::test
