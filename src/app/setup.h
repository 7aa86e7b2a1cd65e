// The setup hook: runs once on the main thread when the event loop is ready.
#pragma once

#include "app/context.h"
#include "framework/app.h"
#include "framework/result.h"

namespace zelqo_desktop_lib {

zelqo::Status<> setup_app(zelqo::App& app, const AppContext& ctx);

}  // namespace zelqo_desktop_lib
