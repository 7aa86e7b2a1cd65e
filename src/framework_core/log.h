// The one log facility of the program: a file "Zelqo.log" in the log folder, Info and above,
// rotated at 2,000,000 bytes with five time-stamped files kept. Lines are
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC; the target is the module path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelqo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Settings {
  std::filesystem::path folder;           // created when missing; 0700, like the files 0600
  std::string file_stem = "Zelqo";        // file is stem + ".log"
  std::uint64_t max_bytes = 2'000'000;    // a write that would pass this rotates first
  std::size_t keep = 5;                   // rotated files kept
  Level max_level = Level::Info;          // Debug and Trace dropped
};

// Opens the facility (rotating an oversized file at once). Until it is called, lines go nowhere.
void init(const Settings& settings);
// Closes the file; later lines go nowhere until init again (tests).
void shutdown();

// The message's control characters are escaped ("\n", "\r", the others "\u00XX"), so that text
// from outside cannot start a line of its own.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

}  // namespace zelqo::log
