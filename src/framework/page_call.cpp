#include "framework/page_call.h"

#include <set>
#include <vector>

#include "base/base64.h"
#include "base/json_depth.h"

namespace zelqo {

Result<PageCall, std::string> read_page_call(const json& msg) {
  if (!msg.is_object()) return err(std::string("not a JSON object"));
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return err(std::string("\"cmd\" must be a string"));
  // Checked before anything is copied out of the message: a copy recurses once per level.
  if (json_depth(msg) > kMaxJsonDepth)
    return err("invalid args for command `" + cmd->get<std::string>() + "`: nested deeper than " +
               std::to_string(kMaxJsonDepth) + " levels");
  PageCall call{cmd->get<std::string>(), json::object(), std::nullopt};
  if (auto b64 = msg.find("body_base64"); b64 != msg.end()) {
    // A body that does not read is refused, never taken for arguments.
    if (!b64->is_string()) return err(std::string("\"body_base64\" must be a string"));
    auto bytes = base64::decode(b64->get_ref<const std::string&>());
    if (!bytes) return err(std::string("\"body_base64\" is not base64"));
    call.body = make_raw_body(std::move(*bytes), msg.value("headers", json::object()));
  } else if (auto args = msg.find("args"); args != msg.end()) {
    call.args = *args;
  }
  return call;
}

namespace {

// The JSON library keeps one value of a member named twice, so the parse itself notes, for each
// argument of "args" that is an object, the first member it names again.
class RepeatedMembers {
 public:
  bool on(int, json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: levels_.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: levels_.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!levels_.empty()) levels_.pop_back();
        break;
      case json::parse_event_t::key: {
        if (levels_.empty() || !parsed.is_string()) break;
        Level& top = levels_.back();
        const std::string& name = parsed.get_ref<const std::string&>();
        // An argument's members: the message, then "args", then the argument's object.
        if (!top.names.insert(name).second && levels_.size() == 3 && levels_[0].current == "args" &&
            levels_[1].object)
          found_.emplace(levels_[1].current, name);
        top.current = name;
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  }
  std::map<std::string, std::string> take() { return std::move(found_); }

 private:
  struct Level {
    bool object;
    std::set<std::string> names;
    std::string current;
  };
  std::vector<Level> levels_;
  std::map<std::string, std::string> found_;
};

Result<PageCall, std::string> parse_with_repeats(std::string_view text) {
  RepeatedMembers repeats;
  json msg = json::parse(
      text, [&repeats](int depth, json::parse_event_t event, json& parsed) { return repeats.on(depth, event, parsed); },
      false);
  if (msg.is_discarded()) return err(std::string("not a JSON object"));
  auto call = read_page_call(msg);
  if (call.ok()) call.value().repeated_members = repeats.take();
  return call;
}

}  // namespace

Result<PageCall, std::string> parse_page_call(std::string_view text) { return parse_with_repeats(text); }

Result<PageCall, std::string> read_page_call(InputLine line) {
  if (!line.body) return parse_with_repeats(line.json);
  json msg = json::parse(line.json, nullptr, false);
  // The parse stops at a NUL: what the reader took for a top-level body may then follow a value
  // that is no object at all.
  if (msg.is_discarded() || !msg.is_object()) return err(std::string("not a JSON object"));
  if (!*line.body) return err(std::string("\"body_base64\" is not base64"));
  msg.erase("body_base64");
  auto call = read_page_call(msg);
  if (!call.ok()) return call;
  call.value().args = json::object();
  call.value().body = make_raw_body(std::move(**line.body), msg.value("headers", json::object()));
  return call;
}

}  // namespace zelqo
