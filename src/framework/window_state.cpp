#include "framework/window_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/durable_files.h"

namespace zelqo::window_state {

namespace {

// The largest window extent the window systems take (X11's coordinates are 16-bit).
constexpr double kMaxExtent = 32767;

using ojson = nlohmann::ordered_json;

// Writes the whole text, flushes it to disk and renames it over the target; then flushes the
// folder so the rename itself survives a power cut.
Status<> write_atomic(const std::filesystem::path& target, const std::string& text) {
  namespace platform = zelqo_desktop_lib::platform;
  (void)platform::create_private_folders(target.parent_path());
  auto written = platform::replace_file(target, text);
  if (written) return ok_unit();
  const std::string temporary = "a temporary file beside " + target.string();
  switch (written.error().step) {
    case platform::FileStep::Create:
      return err("could not create " + temporary);
    case platform::FileStep::Write:
      return err("could not write " + temporary);
    case platform::FileStep::Flush:
      return err("could not flush " + temporary);
    case platform::FileStep::Rename:
      break;
  }
  return err("could not replace " + target.string() + ": " + written.error().code.message());
}

double num(const ojson& o, const char* key, double fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : fallback;
}
bool flag(const ojson& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

Store::Store(std::filesystem::path file, Flags flags) : file_(std::move(file)), flags_(flags) {}

void Store::load() {
  std::ifstream in(file_, std::ios::binary);
  std::map<std::string, SavedState, std::less<>> loaded;
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto doc = ojson::parse(text, nullptr, false);
    if (!doc.is_discarded() && doc.is_object())
      for (auto& [label, o] : doc.items()) {
        if (!o.is_object()) continue;
        SavedState s;
        s.width = num(o, "width", 0);
        s.height = num(o, "height", 0);
        s.x = num(o, "x", 0);
        s.y = num(o, "y", 0);
        s.maximized = flag(o, "maximized", false);
        s.decorations = flag(o, "decorations", true);
        s.fullscreen = flag(o, "fullscreen", false);
        loaded[label] = s;
      }
  }
  std::lock_guard lock(mu_);
  windows_ = std::move(loaded);
}

Status<> Store::save() const {
  ojson doc = ojson::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [label, s] : windows_) {
      ojson o = ojson::object();
      if (flags_.size) o["width"] = s.width, o["height"] = s.height;
      if (flags_.position) o["x"] = s.x, o["y"] = s.y;
      if (flags_.maximized) o["maximized"] = s.maximized;
      if (flags_.decorations) o["decorations"] = s.decorations;
      if (flags_.fullscreen) o["fullscreen"] = s.fullscreen;
      doc[label] = std::move(o);
    }
  }
  return write_atomic(file_, doc.dump(2) + "\n");
}

std::optional<SavedState> Store::get(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void Store::put(const std::string& label, const SavedState& state) {
  std::lock_guard lock(mu_);
  windows_[label] = state;
}

Restored restore(const WindowConfig& config, const std::optional<SavedState>& saved, const Flags& flags,
                 const std::vector<Monitor>& monitors) {
  Restored r{config, false, false};
  if (!saved) return r;
  if (flags.size && saved->width > 0 && saved->height > 0 && std::isfinite(saved->width) &&
      std::isfinite(saved->height)) {
    // No bigger than the largest monitor can hold (or the window system's limit without one):
    // the file is outside input, and the host takes sizes as ints.
    double max_w = kMaxExtent, max_h = kMaxExtent;
    if (!monitors.empty()) {
      max_w = max_h = 1;
      for (const auto& m : monitors) {
        double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
        max_w = std::max(max_w, m.area.width / s);
        max_h = std::max(max_h, m.area.height / s);
      }
      max_w = std::min(max_w, kMaxExtent);
      max_h = std::min(max_h, kMaxExtent);
    }
    r.config.width = std::max(std::min(saved->width, max_w), config.min_width.value_or(0));
    r.config.height = std::max(std::min(saved->height, max_h), config.min_height.value_or(0));
  }
  if (flags.position) {
    // Only a position whose top-left corner lies on a monitor we have now: a monitor that has
    // gone away would leave the window off screen.
    for (const auto& m : monitors) {
      double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
      double ax = m.area.x / s, ay = m.area.y / s, aw = m.area.width / s, ah = m.area.height / s;
      if (saved->x >= ax && saved->y >= ay && saved->x < ax + aw && saved->y < ay + ah) {
        r.config.x = saved->x;
        r.config.y = saved->y;
        r.config.center = false;
        break;
      }
    }
  }
  if (flags.decorations) r.config.decorations = saved->decorations;
  if (flags.maximized) r.maximize = saved->maximized;
  if (flags.fullscreen) r.fullscreen = saved->fullscreen;
  // Visibility stays the configuration's, whatever the flags say about it.
  r.config.visible = config.visible;
  return r;
}

}  // namespace zelqo::window_state
