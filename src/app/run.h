// The program's assembly and run loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "framework/app.h"
#include "framework/window.h"

namespace zelqo_desktop_lib {

using HostFactory = std::function<std::unique_ptr<zelqo::WindowHost>(const AppContext&)>;
// Runs once the managed states are registered, before the setup hook (the headless host's
// test settings).
using AssembledHook = std::function<void(zelqo::App&)>;

// Bound of the end: each owner (the application's threads, the runtime) gets this long to stop
// and join its threads.
inline constexpr std::chrono::milliseconds kEndBound{2000};

// Assembles the application on the given window host and runs it. When the event loop has
// ended and every thread has been joined, gives the exit code back; when a thread is still
// running past its bound, logs which and ends the process with the code.
int run(const HostFactory& make_host, std::vector<std::string> argv, const AssembledHook& assembled = {});

// Runs `build` on a thread with an 8 MiB stack, as the large constant routine needs; when it
// throws, prints "the generated context panicked during creation: <what>" and ends the
// process with 101.
AppContext build_context_on_big_stack(const std::function<AppContext()>& build);

// Binds every module's commands (and the dispatcher's own app_config) to the application.
void bind_commands(zelqo::App& app);

}  // namespace zelqo_desktop_lib
