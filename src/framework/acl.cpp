#include "framework/acl.h"

#include <algorithm>

namespace zelqo::acl {
namespace {

const std::vector<std::string_view> kBoth = {
    "calendar_events",      "meeting_respond",          "meeting_status",   "recorder_add_attachments",
    "recorder_discard",     "recorder_draft",           "recorder_keep_recording",
    "recorder_live_transcript", "recorder_pause",       "recorder_remove_attachment",
    "recorder_resume",      "recorder_set_draft",       "recorder_status",  "recorder_stop"};
const std::vector<std::string_view> kDockOnly = {"dock_hide", "dock_open_note", "dock_set_expanded"};
const std::vector<std::string_view> kMainOnly = {
    "app_config",           "app_notifications_request", "app_notifications_status", "app_notify_notes_ready",
    "app_update_check",     "app_update_install",        "app_update_status",        "auth_access_token",
    "auth_has_session",     "auth_oauth_cancel",         "auth_oauth_start",         "auth_refresh",
    "auth_sign_out",        "auth_verify_otp",           "meeting_set_self_audio",   "meeting_settings_get",
    "meeting_settings_set", "recorder_mic_permission",   "recorder_output_is_speakers", "recorder_resolve",
    "recorder_sessions",    "recorder_start",            "save_file"};

const std::vector<std::string_view> kFrameworkBoth = {"event.listen", "event.unlisten", "window.start_dragging"};
const std::vector<std::string_view> kFrameworkMainOnly = {
    "window.close", "window.minimize", "window.toggle_maximize", "window.internal_toggle_maximize",
    "window.is_maximized", "window.set_theme"};

bool contains(const std::vector<std::string_view>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string permission_id(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

const std::vector<std::string_view>& app_commands() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (auto* list : {&kMainOnly, &kBoth, &kDockOnly}) v.insert(v.end(), list->begin(), list->end());
    std::sort(v.begin(), v.end());
    return v;
  }();
  return all;
}

const std::vector<std::string_view>& framework_commands() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v(kFrameworkBoth);
    v.insert(v.end(), kFrameworkMainOnly.begin(), kFrameworkMainOnly.end());
    return v;
  }();
  return all;
}

const std::vector<Permission>& app_permission_set() {
  static const std::vector<Permission> set = [] {
    std::vector<Permission> v;
    for (auto cmd : app_commands()) {
      v.push_back({permission_id(true, cmd), {std::string(cmd)}, {}});
      v.push_back({permission_id(false, cmd), {}, {std::string(cmd)}});
    }
    return v;
  }();
  return set;
}

const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> caps = [] {
    Capability dock{"dock", {"dock"}, true, {}};
    Capability main{"main", {"main"}, true, {}};
    for (auto c : kBoth) {
      dock.permissions.push_back(permission_id(true, c));
      main.permissions.push_back(permission_id(true, c));
    }
    for (auto c : kDockOnly) dock.permissions.push_back(permission_id(true, c));
    for (auto c : kMainOnly) main.permissions.push_back(permission_id(true, c));
    return std::vector<Capability>{dock, main};
  }();
  return caps;
}

std::vector<std::string> grants(std::string_view command) {
  std::vector<std::string> out;
  if (contains(kFrameworkBoth, command)) return {"dock", "main"};
  if (contains(kFrameworkMainOnly, command)) return {"main"};
  const std::string allow = permission_id(true, command);
  const std::string deny = permission_id(false, command);
  for (const auto& cap : capabilities()) {
    bool granted = std::find(cap.permissions.begin(), cap.permissions.end(), allow) != cap.permissions.end();
    bool denied = std::find(cap.permissions.begin(), cap.permissions.end(), deny) != cap.permissions.end();
    if (granted && !denied) out.push_back(cap.identifier);
  }
  return out;
}

bool known(std::string_view command) {
  return std::binary_search(app_commands().begin(), app_commands().end(), command) ||
         contains(framework_commands(), command);
}

bool allowed(std::string_view window, std::string_view command, bool local_origin) {
  if (!local_origin) return false;  // no remote origin is granted any command
  for (const auto& cap_id : grants(command)) {
    for (const auto& cap : capabilities())
      if (cap.identifier == cap_id &&
          std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end())
        return true;
  }
  return false;
}

}  // namespace zelqo::acl
