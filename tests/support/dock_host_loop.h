// The program's application on the headless host, its event loop running on a thread of its
// own (the "main thread" of the test), with the host's output lines collected. Header-only: it
// needs the framework, which the shared support library does not link.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "app/states.h"
#include "net/http_client.h"

namespace zelqo::test {

class HostLoop {
 public:
  using json = nlohmann::ordered_json;

  HostLoop() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    in_write_ = in[1];
    out_read_ = out[0];
    in_file_ = fdopen(in[0], "r");
    out_file_ = fdopen(out[1], "w");
    auto host = std::make_unique<HeadlessHost>(in_file_, out_file_);
    host_ = host.get();
    app_ = std::make_unique<App>(std::move(host));
    auto client = zelqo_desktop_lib::net::service_client();
    if (!client.ok()) std::abort();
    zelqo_desktop_lib::register_managed_states(*app_, std::move(client.value()));
    reader_ = std::thread([this] { read_output(); });
  }

  ~HostLoop() {
    stop();
    app_.reset();
    if (out_file_) std::fclose(out_file_);
    if (reader_.joinable()) reader_.join();
    ::close(out_read_);
    // The input pipe stays open on purpose: the host's detached line reader stays blocked on it
    // and never touches the destroyed host.
  }

  App& app() { return *app_; }
  HeadlessHost& host() { return *host_; }

  // Runs the loop; on_ready runs on the loop's thread first.
  void start(std::function<void(App&)> on_ready = {}) {
    loop_ = std::thread([this, on_ready = std::move(on_ready)] {
      int code = host_->run(*app_, [this, &on_ready] {
        if (on_ready) on_ready(*app_);
      });
      std::lock_guard lock(mu_);
      exit_code_ = code;
      cv_.notify_all();
    });
    wait_line([](const json& j) { return j.contains("ready"); });
  }

  // Ends the loop (if it still runs) and waits for it.
  void stop() {
    if (!loop_.joinable()) return;
    (void)host_->request_exit(0);
    loop_.join();
  }

  // The loop's exit code once it has ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  // Runs fn on the loop's thread and waits for it.
  void on_main(std::function<void()> fn) {
    std::promise<void> done;
    auto f = done.get_future();
    app_->post_main([&] {
      fn();
      done.set_value();
    });
    f.wait();
  }

  // An input line, as the pages or a test would send it.
  void send(const std::string& line) {
    std::string s = line + "\n";
    (void)!::write(in_write_, s.data(), s.size());
  }

  // Output lines from the mark on, up to everything written so far; the mark moves past them.
  std::vector<json> take_lines() {
    const int n = ++markers_;
    host_->write_line({{"test_marker", n}});
    (void)wait_line([n](const json& j) { return j.value("test_marker", 0) == n; }, std::chrono::seconds(10), false);
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (; mark_ < lines_.size(); ++mark_) {
      if (lines_[mark_].contains("test_marker")) {
        if (lines_[mark_]["test_marker"] == n) {
          ++mark_;
          break;
        }
        continue;
      }
      out.push_back(lines_[mark_]);
    }
    return out;
  }

  // Waits for a line from the mark on that matches; with `consume` the mark moves past it,
  // otherwise the lines stay for take_lines.
  std::optional<json> wait_line(const std::function<bool(const json&)>& pred,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10), bool consume = true) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t i = mark_;
    for (;;) {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) {
          if (consume) mark_ = i + 1;
          return lines_[i];
        }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
    }
  }

  // The window operations of one window among lines, as their "op" words.
  static std::vector<std::string> ops_of(const std::vector<json>& lines, const std::string& label) {
    std::vector<std::string> ops;
    for (const auto& l : lines)
      if (l.contains("op") && l.value("window", "") == label) ops.push_back(l["op"].get<std::string>());
    return ops;
  }

 private:
  void read_output() {
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_read_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line.push_back(buf[i]);
          continue;
        }
        auto j = json::parse(line, nullptr, false);
        line.clear();
        if (j.is_discarded()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
  }

  int in_write_ = -1, out_read_ = -1;
  std::FILE* in_file_ = nullptr;
  std::FILE* out_file_ = nullptr;
  HeadlessHost* host_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread loop_, reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  std::size_t mark_ = 0;
  int markers_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace zelqo::test
