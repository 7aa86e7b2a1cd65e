// A process's parent as /proc/PID/stat gives it: the field after the state, which follows the
// name in parentheses (a name may hold spaces and parentheses of its own).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/procs/proc_stat.h"

using zelqo_desktop_lib::platform::processes::parent_of_stat;

TEST(ProcStat, TheParentIsTheFieldAfterTheState) {
  const std::pair<const char*, std::optional<std::uint32_t>> rows[] = {
      {"1234 (zoom) S 1 1234 1234 0 -1 4194560", 1},
      {"77 (a (b) c) R 12 77 77", 12},
      {"9 (two words) S 3", 3},
      {"9 ()) S 4294967295 9", 4294967295u},
      {"9 (x) S 4294967296 9", std::nullopt},  // no 32-bit id
      {"9 (x) S -1 9", std::nullopt},
      // Texts that end early: nothing is read past their end.
      {"1 (a) S", std::nullopt},
      {"1 (a) SS", std::nullopt},
      {"1 (a) SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", std::nullopt},  // long enough to live on the heap
      {"1 (a) S ", std::nullopt},
      {"1 (a) ", std::nullopt},
      {"1 (a)", std::nullopt},
      {"1 (a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, parent] : rows) {
    // A copy of the text's own size, so that a sanitizer sees a read past it.
    const std::string stat(text);
    EXPECT_EQ(parent_of_stat(stat), parent) << '"' << text << '"';
  }
}
