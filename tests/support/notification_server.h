// A private session bus for one test, with a real notification service on it (dunst on the
// test's X display) or none. The bus starts nothing on demand, so a test without the service
// sees a bus where nobody owns org.freedesktop.Notifications.
//
//   zelqo::test::NotificationServer server;           // bus and dunst
//   ASSERT_TRUE(server.ready());
//   HeadlessClient program(tmp.path(), {}, server.env());
//   ... server.displayed(), server.click_toast(), server.close_all(), server.history() ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelqo::test {

// Runs a program to its end; its standard output (nothing when it failed to end in time or
// exited with another status than 0).
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env = {});

class NotificationServer {
 public:
  struct Shown {
    std::string appname, summary, body, category;
    long long id = 0;
  };

  // with_service false: the bus alone.
  explicit NotificationServer(bool with_service = true);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // The bus (and the service, when asked for) answers. When it does not, nothing it started
  // is left running, and error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& bus_address() const { return address_; }
  // DBUS_SESSION_BUS_ADDRESS for a program on this bus.
  std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // How many toasts are on screen.
  std::optional<int> displayed() const;
  // Closes every toast on screen (into the history).
  bool close_all() const;
  // The closed toasts, newest first.
  std::vector<Shown> history() const;
  // Clicks the toast window with the left button (the dunstrc runs the toast's default action).
  bool click_toast() const;

 private:
  std::optional<std::string> dunstctl(const std::vector<std::string>& args) const;
  void stop();

  TempDir tmp_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> dunst_;
  std::string address_;
  std::string error_;
  bool ready_ = false;
};

}  // namespace zelqo::test
