// /proc/PID/stat as the process snapshot reads it for a process's parent: any text, since a
// process names itself (the name in parentheses holds whatever it chose, ")" and spaces too).
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/linux/procs/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of its own size: a read past its end is a finding under the address sanitizer.
  const std::string stat(reinterpret_cast<const char*>(data), size);
  const auto parent = zelqo_desktop_lib::platform::processes::parent_of_stat(stat);
  if (parent) {
    // The number stands in the text, after the last ")" and one more field.
    FUZZ_CHECK(stat.rfind(')') != std::string::npos);
    FUZZ_CHECK(stat.find(std::to_string(*parent), stat.rfind(')')) != std::string::npos);
  }
  return 0;
}
