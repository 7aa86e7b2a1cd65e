/*
 * Starts a private dbus-daemon and, unless only the bus is wanted, a dunst on it using the tests'
 * dunstrc moved to the top left. It then polls the bus until dunst owns
 * org.freedesktop.Notifications. Every later query (dunstctl, dbus-send, xdotool) goes through
 * run_program, which gives a tool's output only when it exits with status 0. stop() ends dunst
 * before the bus; the constructor calls it on any failure and the destructor calls it again, so
 * nothing is left running.
 */
#include "support/notification_server.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace zelqo::test {
namespace {

// Data files are found relative to ZELQO_SOURCE_DIR, or to the current folder when it is unset.
std::string source_path(const std::string& rel) {
  const char* src = std::getenv("ZELQO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + rel;
}

}  // namespace

std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env) {
  Child child(argv, env);
  // With its input closed, a tool that reads standard input sees its end instead of waiting for
  // more.
  child.close_stdin();
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(10))) out += *line + "\n";
  auto status = child.wait(std::chrono::seconds(10));
  // A tool still running after the wait, or ending with a non-zero status or by a signal, gives
  // nothing, so callers cannot tell a failure from a timeout.
  if (!status || *status != 0) return std::nullopt;
  return out;
}

NotificationServer::NotificationServer(bool with_service) {
  // dunst needs the test display: without one there is nothing to wait for.
  const char* display = std::getenv("DISPLAY");
  if (with_service && (!display || !*display)) {
    error_ = "no display for the notification service (run under scripts/with-xvfb)";
    return;
  }
  // --print-address=1 makes the daemon write its address as the first line of its standard output,
  // which the next read takes.
  bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" +
                                                              source_path("tests/notify/bus.conf"),
                                                          "--nofork", "--print-address=1"});
  auto line = bus_->read_line(std::chrono::seconds(10));
  if (!line || line->empty()) {
    error_ = "the private bus did not start";
    stop();
    return;
  }
  address_ = *line;
  // With the bus alone, ready means only that the daemon printed an address.
  if (!with_service) {
    ready_ = true;
    return;
  }
  // The tests' dunstrc, at the display's top left so that it never lies under the toasts of
  // the dunst the test servers may run at the top right.
  std::string rc = read_file(source_path("tests/notify/dunstrc"));
  // The replacement covers exactly the 18 characters of "origin = top-right", and only its first
  // occurrence.
  if (auto at = rc.find("origin = top-right"); at != std::string::npos) rc.replace(at, 18, "origin = top-left");
  write_file(tmp_ / "dunstrc", rc);
  // env() puts dunst on this private bus through DBUS_SESSION_BUS_ADDRESS.
  dunst_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dunst", "-config", (tmp_ / "dunstrc").string()},
                                   env());
  // Up to 100 rounds, each a dbus-send call plus a 50 ms sleep while the name has no owner, so at
  // least about five seconds in all.
  for (int i = 0; i < 100 && !ready_; ++i) {
    // A dunst that gave up (no display it can open) never takes the name.
    if (auto status = dunst_->wait(std::chrono::milliseconds(0))) {
      error_ = "dunst ended with " + std::to_string(*status) + " before it served notifications";
      break;
    }
    auto owner = run_program({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.Notifications"},
                             env());
    // The reply text holds "boolean true" when the name has an owner; a failed dbus-send counts as
    // not ready.
    ready_ = owner && owner->find("boolean true") != std::string::npos;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready_) {
    // An error already set by an early end of dunst is kept.
    if (error_.empty()) error_ = "dunst did not take the notification service's name";
    stop();
  }
}

NotificationServer::~NotificationServer() { stop(); }

void NotificationServer::stop() {
  // dunst goes before the bus it is connected to; children already reset are skipped, so a second
  // stop() does nothing.
  for (auto* child : {&dunst_, &bus_}) {
    if (!*child) continue;
    (*child)->kill(SIGTERM);
    (void)(*child)->wait(std::chrono::seconds(5));
    child->reset();  // kills what did not end by then
  }
}

std::optional<std::string> NotificationServer::dunstctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/dunstctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env());
}

std::optional<int> NotificationServer::displayed() const {
  auto out = dunstctl({"count", "displayed"});
  if (!out) return std::nullopt;
  // atoi gives 0 for output that is not a number.
  return std::atoi(out->c_str());
}

bool NotificationServer::close_all() const { return dunstctl({"close-all"}).has_value(); }

std::vector<NotificationServer::Shown> NotificationServer::history() const {
  std::vector<Shown> out;
  auto text = dunstctl({"history"});
  if (!text) return out;
  // Parsing without exceptions: malformed output becomes a discarded value and an empty list.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.contains("data") || j["data"].empty()) return out;
  // Only the first element of "data" is read; each field is an object whose own "data" holds the
  // value, and a missing field gives "" (or id 0).
  for (const auto& n : j["data"][0]) {
    auto field = [&](const char* k) { return n.contains(k) ? n[k]["data"].get<std::string>() : std::string(); };
    Shown s{field("appname"), field("summary"), field("body"), field("category")};
    s.id = n.contains("id") ? n["id"]["data"].get<long long>() : 0;
    out.push_back(std::move(s));
  }
  return out;
}

bool NotificationServer::click_toast() const {
  if (!dunst_) return false;
  // dunst's windows carry no process id: ours is the visible one in the left half of the screen
  // (the dunstrc above puts it there).
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto ids = run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--classname", "dunst"});
    // A failed search gives no windows, and the round sleeps before trying again: up to 40 rounds
    // of 50 ms plus the tools' own time.
    std::istringstream windows(ids.value_or(""));
    for (std::string window; std::getline(windows, window);) {
      auto geometry = run_program({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
      if (!geometry) continue;
      std::map<std::string, long> g;
      std::istringstream lines(*geometry);
      for (std::string l; std::getline(lines, l);)
        if (auto eq = l.find('='); eq != std::string::npos) g[l.substr(0, eq)] = std::atol(l.c_str() + eq + 1);
      // A window at X 900 or more is taken for the other dunst at the right; a missing X reads as
      // 0 from the map, so that window counts as ours.
      if (g["X"] >= 900) continue;
      // Only the first matching window is clicked, 20 pixels right of and below its top-left
      // corner; the result is whether xdotool succeeded.
      return run_program({"/usr/bin/xdotool", "mousemove", std::to_string(g["X"] + 20), std::to_string(g["Y"] + 20),
                          "click", "1"})
          .has_value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace zelqo::test
