/*
 * Logs and prints the message, flushes standard error, then ends via _Exit, skipping exit handlers
 * and static destructors.
 */
#include "framework/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework_core/log.h"

namespace zelqo {

void fatal(std::string_view message) {
  log::error("zelqo::framework", message);
  std::string line = "fatal: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace zelqo
