// A page's call as the bridge carries it, read once for every window host:
//   {"cmd": name, "args": {...}}
//   {"cmd": name, "body_base64": "...", "headers": {...}}   (a raw byte body)
// The host adds what only it knows: the calling window, the page's origin, the resolver.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ipc.h"
#include "framework/line_reader.h"
#include "framework/result.h"

namespace zelqo {

struct PageCall {
  std::string command;
  json args = json::object();   // as the page sent them; the dispatcher reads only objects
  std::optional<RawBody> body;  // instead of args when "body_base64" is present
  // Per argument whose object names a member twice ({"options": {"title": 1, "title": 2}}), the
  // first member named again. Only the readers of the message's text see these.
  std::map<std::string, std::string> repeated_members = {};
};

// Reads a message already parsed (a host may carry keys of its own beside these). The error
// says what is wrong with the message.
Result<PageCall, std::string> read_page_call(const json& msg);
// The same from the message's text, with the repeated members of its arguments.
Result<PageCall, std::string> parse_page_call(std::string_view text);
// The same from a message split by the LineReader: a body decoded while it was read is taken
// as it is (never copied); its JSON has null in the body's place.
Result<PageCall, std::string> read_page_call(InputLine line);

}  // namespace zelqo
