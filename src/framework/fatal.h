// Fatal stops: the program cannot go on (a broken assembly, a state looked up before it exists).
#pragma once

#include <string_view>

namespace zelqo {

// Writes the message to standard error and the log, then ends the process with code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zelqo
