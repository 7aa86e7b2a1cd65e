/*
 * Turns a launch into a compact JSON message and back, and wraps the platform's instance claim and
 * listener. claim sends the encoded launch to a running instance or becomes the listener itself.
 * serve decodes each message the listener receives and passes only well-formed launches on to the
 * callback.
 */
#include "framework/single_instance.h"

#include <nlohmann/json.hpp>

namespace zelqo::single_instance {

namespace fs = std::filesystem;

std::string encode_launch(const Launch& launch) {
  nlohmann::json j = {{"args", launch.args}, {"cwd", launch.cwd}};
  // The replace handler puts replacement characters in place of invalid UTF-8 in an argument or
  // folder instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Launch> decode_launch(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  Launch l;
  for (const auto& a : *args) {
    // One argument that is not a string refuses the whole message.
    if (!a.is_string()) return std::nullopt;
    l.args.push_back(a.get<std::string>());
  }
  l.cwd = cwd->get<std::string>();
  return l;
}

Result<fs::path> socket_path(std::string_view identifier, const fs::path& data_dir) {
  return zelqo_desktop_lib::platform::instance_address(identifier, data_dir.lexically_normal().string());
}

Instance::Instance(std::unique_ptr<zelqo_desktop_lib::platform::InstanceListener> listener)
    : listener_(std::move(listener)) {}

Instance::~Instance() = default;

void Instance::serve(std::function<void(Launch)> fn) {
  listener_->serve([fn = std::move(fn)](std::string message) {
    auto launch = decode_launch(message);
    // A malformed message makes the callback return false, and fn is not called.
    if (!launch) return false;
    fn(std::move(*launch));
    return true;
  });
}

const fs::path& Instance::path() const { return listener_->address(); }

Result<std::unique_ptr<Instance>> claim(const fs::path& socket, const Launch& launch) {
  auto claimed = zelqo_desktop_lib::platform::claim_instance(socket, encode_launch(launch), kMaxMessageBytes);
  if (!claimed) return err(std::move(claimed).error());
  // An empty value means another instance took the launch, so the result is a null pointer.
  if (!claimed.value()) return std::unique_ptr<Instance>();
  return std::unique_ptr<Instance>(new Instance(std::move(claimed).value()));
}

}  // namespace zelqo::single_instance
