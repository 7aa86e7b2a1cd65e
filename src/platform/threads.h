// Threads as the system sees them: their names (shown by debuggers and process lists) and a
// thread with a stack of a chosen size. The Linux backend uses pthreads
// (src/platform/linux/posix).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zelqo_desktop_lib::platform {

// Names the calling thread; a name longer than the system keeps (15 bytes on Linux) is cut.
void set_current_thread_name(const std::string& name);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end. False when the thread could not be created (`body` did not run).
bool run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace zelqo_desktop_lib::platform
