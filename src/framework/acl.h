// Per-window command permissions: the application's permission set ("allow-"/"deny-" for each
// command), the capabilities "main" and "dock", and the table they resolve to. All of it is
// derived from the command table (framework/commands.h). The check runs before the dispatcher
// sees a call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"

namespace zelqo::acl {

// The program's 40 commands, sorted.
const std::vector<std::string_view>& app_commands();
// The framework's own commands that pages may call ("event.listen", "window.close", ...).
const std::vector<std::string_view>& framework_commands();

struct Permission {
  std::string identifier;              // "allow-app-config"
  std::vector<std::string> allow;      // commands allowed
  std::vector<std::string> deny;       // commands denied
};
// The set kept under "__app-acl__": 80 permissions, no default.
const std::vector<Permission>& app_permission_set();
inline constexpr std::string_view kAppAclKey = "__app-acl__";

struct Capability {
  std::string identifier;              // "main" or "dock"
  std::vector<std::string> windows;    // window labels
  bool local = true;                   // grants only to the program's own pages
  std::vector<std::string> permissions;  // permission identifiers granted
};
const std::vector<Capability>& capabilities();

// Grants of one command: the capabilities that allow it, the dock's first.
std::vector<std::string> grants(std::string_view command);

// True when the window may call the command; false for a name the table does not know.
bool allowed(std::string_view window, std::string_view command, bool local_origin = true);
// True when the name is a row of the command table (the program's or the framework's).
bool known(std::string_view command);

using zelqo::permission_id;

}  // namespace zelqo::acl
