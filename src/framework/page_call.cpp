#include "framework/page_call.h"

#include "base/base64.h"

namespace zelqo {

Result<PageCall, std::string> read_page_call(const json& msg) {
  if (!msg.is_object()) return err(std::string("not a JSON object"));
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return err(std::string("\"cmd\" must be a string"));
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

Result<PageCall, std::string> parse_page_call(std::string_view text) {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded()) return err(std::string("not a JSON object"));
  return read_page_call(msg);
}

Result<PageCall, std::string> read_page_call(InputLine line) {
  json msg = json::parse(line.json, nullptr, false);
  if (msg.is_discarded()) return err(std::string("not a JSON object"));
  if (!line.body) return read_page_call(msg);
  if (!*line.body) return err(std::string("\"body_base64\" is not base64"));
  msg.erase("body_base64");
  auto call = read_page_call(msg);
  if (!call.ok()) return call;
  call.value().args = json::object();
  call.value().body = make_raw_body(std::move(**line.body), msg.value("headers", json::object()));
  return call;
}

}  // namespace zelqo
