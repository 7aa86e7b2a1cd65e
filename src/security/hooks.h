// The three hooks every web view of the program gets (navigation, new window, download) and the
// link policy behind them: the windows show only the program's own pages; http, https and
// mailto links go to the system's default handler, every other scheme is refused.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/url.h"
#include "framework/window.h"

namespace zelqo_desktop_lib::security {

inline constexpr std::string_view kLogTarget = "zelqo_desktop_lib::security";

// True when the URL's origin (scheme, host and port) is one the window host serves the pages
// from (user information, path, query and fragment ignored).
bool is_app_url(const zelqo::Url& url, const std::vector<std::string>& origins);

// Opens http, https and mailto links (the text as given) with the system's default handler;
// refuses and logs the rest. Never fails towards the caller.
void open_in_browser(zelqo::App& app, const std::string& text, const zelqo::Url& url);

// True lets the navigation proceed (the program's own pages); anything else goes to the link
// policy and the window stays where it is. A URL that does not read is refused and logged.
bool guard_navigation(zelqo::App& app, const std::string& url);
// Never opens a window in the program; the URL goes to the link policy.
void open_new_window_externally(zelqo::App& app, const std::string& url);
// Every download is refused.
bool refuse_download(const std::string& url);

// The three hooks, each holding the application handle.
zelqo::WindowHooks window_hooks(zelqo::App& app);

}  // namespace zelqo_desktop_lib::security
