/*
 * Builds the permission tables once from the command tables and answers per-window checks from
 * them. Each table is a function-local static filled on first use, and grants and allowed reduce
 * to membership tests on the capabilities.
 */
#include "framework/acl.h"

#include <algorithm>

namespace zelqo::acl {
namespace {

bool grants_dock(Windows w) { return w == Windows::Dock || w == Windows::Both; }
bool grants_main(Windows w) { return w == Windows::Main || w == Windows::Both; }

}  // namespace

const std::vector<std::string_view>& app_commands() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const auto& c : command_table()) v.push_back(c.name);
    // Sorting by name orders the permission set below by command name rather than by table order.
    std::sort(v.begin(), v.end());
    return v;
  }();
  return all;
}

const std::vector<std::string_view>& framework_commands() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const auto& c : framework_command_table()) v.push_back(c.name);
    return v;
  }();
  return all;
}

const std::vector<Permission>& app_permission_set() {
  static const std::vector<Permission> set = [] {
    std::vector<Permission> v;
    for (auto name : app_commands()) {
      const CommandSpec& c = *find_command(name);
      // Each command yields two entries, its allow permission and then its deny permission, so the
      // set is twice the number of commands.
      v.push_back({c.allow_id, {std::string(c.name)}, {}});
      v.push_back({c.deny_id, {}, {std::string(c.name)}});
    }
    return v;
  }();
  return set;
}

const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> caps = [] {
    Capability dock{"dock", {"dock"}, true, {}};
    Capability main{"main", {"main"}, true, {}};
    // Only allow ids are added, in command-table order; a command whose windows value grants
    // neither dock nor main lands in neither capability.
    for (const auto& c : command_table()) {
      if (grants_dock(c.windows)) dock.permissions.push_back(c.allow_id);
      if (grants_main(c.windows)) main.permissions.push_back(c.allow_id);
    }
    return std::vector<Capability>{dock, main};
  }();
  return caps;
}

std::vector<std::string> grants(std::string_view command) {
  // Framework commands skip the permission set: their windows field alone decides the result, dock
  // before main.
  if (const FrameworkCommand* f = find_framework_command(command)) {
    std::vector<std::string> out;
    if (grants_dock(f->windows)) out.push_back("dock");
    if (grants_main(f->windows)) out.push_back("main");
    return out;
  }
  const CommandSpec* c = find_command(command);
  if (!c) return {};
  std::vector<std::string> out;
  for (const auto& cap : capabilities()) {
    auto has = [&](const std::string& id) {
      return std::find(cap.permissions.begin(), cap.permissions.end(), id) != cap.permissions.end();
    };
    // Capabilities are visited dock first, so a command granted to both yields {"dock", "main"}.
    if (has(c->allow_id) && !has(c->deny_id)) out.push_back(cap.identifier);
  }
  return out;
}

bool known(std::string_view command) {
  return find_command(command) != nullptr || find_framework_command(command) != nullptr;
}

bool allowed(std::string_view window, std::string_view command, bool local_origin) {
  if (!local_origin) return false;  // no remote origin is granted any command
  // Allowed only when some granting capability lists this window's label; "dock" calling a command
  // granted only to "main" gets false, as does any name neither table knows.
  for (const auto& cap_id : grants(command)) {
    for (const auto& cap : capabilities())
      if (cap.identifier == cap_id &&
          std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end())
        return true;
  }
  return false;
}

}  // namespace zelqo::acl
