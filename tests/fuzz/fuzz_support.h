// What the harnesses share: the input's sections, a scratch folder per process, the scripted
// service (answers taken from the input in order), an in-memory credential store, a program on
// the headless host, and a check that ends the run as a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "fuzz_check.h"
#include "framework/headless/headless_host.h"
#include "net/http_client.h"
#include "platform/secrets.h"


namespace zelqo::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every line that is exactly "--" (seeds stay readable and editable).
inline std::vector<std::string_view> sections(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr std::string_view sep = "\n--\n";
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// This process's scratch folder, removed at exit.
inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "zelqo-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    std::filesystem::path p(templ);
    static struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{p};
    return p;
  }();
  return root;
}

// An empty folder of this process's own, made anew for each input.
inline std::filesystem::path fresh_folder(std::string_view name) {
  auto dir = scratch_root() / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// "STATUS\nbody" as an answer; a first line that is no number gives a connection failure.
inline zelqo::Result<zelqo_desktop_lib::net::HttpResponse, zelqo_desktop_lib::net::HttpError> answer_of(
    std::string_view section) {
  namespace net = zelqo_desktop_lib::net;
  auto nl = section.find('\n');
  std::string first(section.substr(0, nl));
  std::string body(nl == std::string_view::npos ? std::string_view{} : section.substr(nl + 1));
  char* end = nullptr;
  long status = std::strtol(first.c_str(), &end, 10);
  if (first.empty() || *end != '\0') return zelqo::err(net::HttpError{net::HttpErrorKind::Connect, "scripted"});
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The service as the input scripts it: each request takes the next answer; when they run out,
// the connection fails. Requests are recorded for the harness's checks.
class Script {
 public:
  explicit Script(std::vector<std::string_view> answers) {
    for (auto a : answers) answers_.emplace_back(a);
  }
  zelqo_desktop_lib::net::HttpClient client() {
    auto settings = zelqo_desktop_lib::net::base_settings();
    settings.scripted = [this](const zelqo_desktop_lib::net::HttpRequest& request) {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (answers_.empty())
        return zelqo::Result<zelqo_desktop_lib::net::HttpResponse, zelqo_desktop_lib::net::HttpError>(zelqo::err(
            zelqo_desktop_lib::net::HttpError{zelqo_desktop_lib::net::HttpErrorKind::Connect, "scripted"}));
      auto a = answer_of(answers_.front());
      answers_.pop_front();
      return a;
    };
    auto c = zelqo_desktop_lib::net::HttpClient::create(std::move(settings));
    if (!c) std::abort();
    return *c;
  }
  std::vector<zelqo_desktop_lib::net::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<zelqo_desktop_lib::net::HttpRequest> requests_;
};

// The credential store kept in memory, so that a harness runs without a session bus.
class MemorySecrets final : public zelqo_desktop_lib::platform::SecretStore {
 public:
  std::string_view display_name() const override { return "memory"; }
  zelqo::Result<std::optional<std::string>, zelqo_desktop_lib::platform::SecretError> load(
      std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  zelqo::Status<zelqo_desktop_lib::platform::SecretError> save(std::string_view service, std::string_view account,
                                                               std::string_view secret) override {
    std::lock_guard lock(mu_);
    entries_[key(service, account)] = std::string(secret);
    return zelqo::ok_unit();
  }
  zelqo::Status<zelqo_desktop_lib::platform::SecretError> remove(std::string_view service,
                                                                 std::string_view account) override {
    std::lock_guard lock(mu_);
    entries_.erase(key(service, account));
    return zelqo::ok_unit();
  }

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + '\0' + std::string(a); }
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// The home and data folders in the scratch folder: nothing a harness does touches the person's.
inline void isolate_home() {
  static const bool done = [] {
    auto home = scratch_root() / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      ::unsetenv(var);
    return true;
  }();
  (void)done;
}

// A program on the headless host, its output thrown away, with the windows "main" and "dock".
inline std::unique_ptr<zelqo::App> headless_app() {
  isolate_home();
  static std::FILE* sink = std::fopen("/dev/null", "w");
  auto app = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink));
  for (const char* label : {"main", "dock"}) {
    zelqo::WindowConfig c;
    c.label = label;
    if (!app->host().build_window(*app, c, {}).ok()) std::abort();
  }
  return app;
}

}  // namespace zelqo::fuzz
