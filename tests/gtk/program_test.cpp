// The desktop program itself under the display: its main window appears as configured, and a
// close request from the window manager (or the session's end) ends it with 0, leaving the
// window's state (and a running recording) behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/process.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

namespace {

std::string window_name(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return name;
}

// The process that owns the window (_NET_WM_PID), 0 when it does not say.
long window_pid(Display* d, Window w) {
  Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// A mapped top-level window with that title of the given process, searched through the whole
// tree (other tests may show windows of the same title on the same display).
std::optional<Window> find_window(Display* d, Window root, const std::string& title, long pid) {
  Window parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (window_name(d, children[i]) == title && window_pid(d, children[i]) == pid &&
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
      found = children[i];
    else
      found = find_window(d, children[i], title, pid);
  }
  if (children) XFree(children);
  return found;
}

// The program's folders under one temporary folder.
std::map<std::string, std::string> program_env(const zelqo::test::TempDir& tmp) {
  return {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"XDG_CACHE_HOME", (tmp / "cache").string()},
          {"XDG_DATA_HOME", (tmp / "data").string()},
          {"XDG_CONFIG_HOME", (tmp / "config").string()},
          {"XDG_STATE_HOME", (tmp / "state").string()},
          {"XDG_RUNTIME_DIR", tmp.path().string()}};
}

std::optional<Window> wait_for_main_window(Display* d, long pid) {
  // Other tests' windows on the display may go while the tree is walked: a query on one that
  // went fails (and is passed over) instead of ending the test through Xlib's default handler.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<Window> w;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !w && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    w = find_window(d, DefaultRootWindow(d), "Zelqo", pid);
  return w;
}

// What a window manager sends when the person closes the window.
void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// The program started in the folders of `tmp`, on the display, with its main window shown.
struct Shown {
  Display* display = nullptr;
  std::unique_ptr<zelqo::test::Child> program;
  std::optional<Window> window;
};
void show_program(const zelqo::test::TempDir& tmp, const std::map<std::string, std::string>& env, Shown& s) {
  s.display = XOpenDisplay(nullptr);
  ASSERT_NE(s.display, nullptr) << "no display (run under scripts/with-xvfb)";
  s.program = std::make_unique<zelqo::test::Child>(std::vector<std::string>{zelqo::test::build_path("zelqo")}, env);
  s.window = wait_for_main_window(s.display, s.program->pid());
  ASSERT_TRUE(s.window) << "the main window did not appear";
}

// Distinct colours in the window's image: a window whose page has not loaded shows one, a page
// that has painted its text and controls many.
std::size_t colours_shown(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) seen.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return seen.size();
}

bool wait_for_page(Display* d, Window w) {
  constexpr std::size_t kPainted = 32;  // the main page's text alone has more shades
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms))
    if (colours_shown(d, w) >= kPainted) return true;
  return false;
}

TEST(Program, TheMainWindowAppearsAndAClosingItEndsTheProgramWithZero) {
  zelqo::test::TempDir tmp;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(show_program(tmp, program_env(tmp), shown));
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(shown.display, *shown.window, &a));
  EXPECT_EQ(a.width, 1280);
  EXPECT_EQ(a.height, 820);
  XSizeHints hints;
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(shown.display, *shown.window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 960);
  EXPECT_EQ(hints.min_height, 600);

  ASSERT_TRUE(wait_for_page(shown.display, *shown.window)) << "the main page did not paint";
  close_window(shown.display, *shown.window);
  EXPECT_EQ(shown.program->wait(20s), 0);
  XCloseDisplay(shown.display);

  auto state = nlohmann::json::parse(zelqo::test::read_file(tmp / "data" / "ai.hollarn.desktop" / ".window-state.json"),
                                     nullptr, false);
  ASSERT_TRUE(state.is_object() && state.contains("main")) << state.dump();
  // What the program and its web engine keep is closed to others.
  for (const auto& folder : {tmp / "data" / "ai.hollarn.desktop", tmp / "cache" / "ai.hollarn.desktop"})
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_all)
        << folder;
  EXPECT_EQ(state["main"]["width"], 1280);
  EXPECT_EQ(state["main"]["height"], 820);
  EXPECT_FALSE(state["main"].contains("visible"));
}

// A local address of /proc/net/tcp (hex, the IPv4 address in the machine's byte order) or of
// /proc/net/tcp6 (its hex as it is), with the port in decimal.
std::string readable_address(const std::string& hex) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string host = hex.substr(0, colon), port = std::to_string(std::stoul(hex.substr(colon + 1), nullptr, 16));
  if (host.size() != 8) return "[" + host + "]:" + port;
  in_addr a{};
  a.s_addr = static_cast<in_addr_t>(std::stoul(host, nullptr, 16));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + port;
}

// The TCP sockets listening in a network namespace (IPv4 and IPv6), by inode: their local address.
std::map<std::string, std::string> listening_tcp(int pid) {
  std::map<std::string, std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode &&
          state == "0A")
        out[inode] = readable_address(local);
    }
  }
  return out;
}

// "PID COMMAND listens on ADDRESS" for each listening TCP socket open in these processes.
std::vector<std::string> listening_sockets(const std::vector<int>& processes) {
  std::vector<std::string> found;
  for (int pid : processes) {
    const auto listening = listening_tcp(pid);
    std::string comm = zelqo::test::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!target.starts_with("socket:[")) continue;
      const auto at = listening.find(target.substr(8, target.size() - 9));
      if (at != listening.end()) found.push_back(std::to_string(pid) + " " + comm + " listens on " + at->second);
    }
  }
  return found;
}

// The engine's remote inspector would let any local program drive the pages (and call
// auth_access_token through them): with its variables set, neither the program nor its web
// processes listen on any port once the page has loaded (the engine starts its servers with its
// first web context, before that).
TEST(Program, TheInspectorVariablesOpenNoPort) {
  // Two free ports on the loopback, closed again for the engine to take; a server on any other
  // port would be found too.
  auto free_port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  };
  const int http_port = free_port(), port = free_port();
  ASSERT_TRUE(http_port > 0 && port > 0 && http_port != port);

  zelqo::test::TempDir tmp;
  auto env = program_env(tmp);
  env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(http_port);
  env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(port);
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(show_program(tmp, env, shown));
  ASSERT_TRUE(wait_for_page(shown.display, *shown.window)) << "the main page did not paint";

  const std::vector<int> processes = zelqo::test::process_tree(shown.program->pid());
  bool web_process = false;
  for (int pid : processes)
    web_process |= zelqo::test::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces");
  EXPECT_TRUE(web_process) << "the page's web process is not among the program's";
  const auto listening = listening_sockets(processes);
  EXPECT_TRUE(listening.empty()) << ::testing::PrintToString(listening);
  close_window(shown.display, *shown.window);
  EXPECT_EQ(shown.program->wait(20s), 0);
  XCloseDisplay(shown.display);
}

// The session's end at logout (SIGTERM) while a recording runs: the program stores it as closing
// the window would, and ends with 0.
TEST(Program, TerminationWhileRecordingStoresTheRecordingAndEndsWithZero) {
  namespace fs = std::filesystem;
  zelqo::test::TempDir tmp;
  Shown shown;
  ASSERT_NO_FATAL_FAILURE(show_program(tmp, program_env(tmp), shown));
  ASSERT_TRUE(wait_for_page(shown.display, *shown.window)) << "the main page did not paint";

  // The page's "Start recording" button, as a person clicks it; clicked again until the page
  // has loaded (a click on a running recording is refused and changes nothing). The first
  // duration checkpoint shows the recording running.
  const fs::path sessions = tmp / "data" / "ai.hollarn.desktop" / "sessions";
  auto running_session = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sessions, ec)) {
      auto j = nlohmann::json::parse(zelqo::test::read_file(e.path() / "session.json"), nullptr, false);
      if (j.is_object() && j["status"] == "recording" && j["durationSeconds"].is_number() &&
          j["durationSeconds"].get<double>() > 0)
        return e.path();
    }
    return std::nullopt;
  };
  // Where the button lies in the main window at its configured size, below the caption.
  const std::string xid = std::to_string(*shown.window);
  std::optional<fs::path> folder;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !folder && std::chrono::steady_clock::now() < deadline;) {
    zelqo::test::Child click({"/usr/bin/xdotool", "mousemove", "--window", xid, "60", "192", "click", "1"});
    ASSERT_EQ(click.wait(10s), 0) << "xdotool failed";
    for (auto again = std::chrono::steady_clock::now() + 7s; !folder && std::chrono::steady_clock::now() < again;
         std::this_thread::sleep_for(100ms))
      folder = running_session();
  }
  ASSERT_TRUE(folder) << "no recording started";
  const double checkpoint =
      nlohmann::json::parse(zelqo::test::read_file(*folder / "session.json"))["durationSeconds"].get<double>();

  shown.program->kill(SIGTERM);
  EXPECT_EQ(shown.program->wait(30s), 0);
  XCloseDisplay(shown.display);
  auto session = nlohmann::json::parse(zelqo::test::read_file(*folder / "session.json"), nullptr, false);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["status"], "stopped");
  EXPECT_GE(session["durationSeconds"].get<double>(), checkpoint);
  // The writers closed their open segments: the manifest lists them.
  const fs::path manifest = *folder / "segments.jsonl";
  ASSERT_TRUE(fs::exists(manifest)) << "no segment listed";
  EXPECT_NE(zelqo::test::read_file(manifest).find("\"track\":\"mic\""), std::string::npos)
      << zelqo::test::read_file(manifest);
}

}  // namespace
