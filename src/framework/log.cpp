/*
 * All logging calls here do nothing; level_name maps each level to its upper-case name, any other
 * value to "INFO".
 */
#include "framework/log.h"
// placeholder until the facility lands
namespace zelqo::log {
void init(const Settings&) {}
void shutdown() {}
void write(Level, std::string_view, std::string_view) {}
std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}
}  // namespace zelqo::log
