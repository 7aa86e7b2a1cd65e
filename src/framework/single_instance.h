// Single instance: a later launch hands its argument list to the running instance and ends; the
// running instance gets each list on its listener thread. Where they meet, and that only peers of
// our own user are heard, is the platform's (platform/single_instance.h); one message is at most
// kMaxMessageBytes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"
#include "platform/single_instance.h"

namespace zelqo::single_instance {

inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

// One launch: its argument list (the program path first) and its working folder.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// The message of a launch on the wire, and back; nothing when malformed.
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(std::string_view bytes);

// Where instances of the application with this data folder meet. Instances with another data
// folder (another profile, a test) do not see each other.
Result<std::filesystem::path> socket_path(std::string_view identifier, const std::filesystem::path& data_dir);

// The running instance's end: the listening socket. Launches wait in the socket's backlog until
// serve() is called.
class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // fn runs on the listener thread for every later launch, in order of arrival.
  void serve(std::function<void(Launch)> fn);
  const std::filesystem::path& path() const;

 private:
  friend Result<std::unique_ptr<Instance>> claim(const std::filesystem::path&, const Launch&);
  explicit Instance(std::unique_ptr<zelqo_desktop_lib::platform::InstanceListener> listener);

  std::unique_ptr<zelqo_desktop_lib::platform::InstanceListener> listener_;
};

// Either becomes the running instance (an Instance), or hands `launch` to the one that runs
// (nullptr: this process should end with 0). An error means neither could be done.
Result<std::unique_ptr<Instance>> claim(const std::filesystem::path& socket, const Launch& launch);

}  // namespace zelqo::single_instance
