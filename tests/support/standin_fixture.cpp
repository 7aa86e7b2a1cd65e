/*
 * Runs zelqo-standin as a child process and drives it over HTTPS. start() makes a fresh
 * certificate in the object's temporary folder, spawns the executable with pipes on its stdin and
 * stdout, reads the child's first stdout line as JSON for its port, and builds an HttpClient that
 * trusts the certificate; a failed step leaves a message in error_. Each helper goes through
 * call(), and most check the reply with expect_ok, which adds a non-fatal failure on a non-2xx
 * status. stop() ends the child, closes its stdin and restores the variables export_env changed.
 */
#include "support/standin_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

// The process environment, passed unchanged to the spawned child.
extern char** environ;

namespace zelqo::test {

namespace net = zelqo_desktop_lib::net;

namespace {

// Order of lookup: ZELQO_STANDIN when set and non-empty, then ZELQO_BUILD_DIR, then a path three
// folders above the running test executable.
std::filesystem::path standin_path() {
  if (const char* p = std::getenv("ZELQO_STANDIN"); p && *p) return p;
  const char* build = std::getenv("ZELQO_BUILD_DIR");
  if (build && *build) return std::filesystem::path(build) / "tools" / "standin" / "zelqo-standin";
  // Run by hand: tests live in <build>/tests/<area>/.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // From <build>/tests/<area>/<test>, three parent_path calls reach <build>; if the symlink cannot
  // be read, self is empty and the result is the relative path tools/standin/zelqo-standin.
  return self.parent_path().parent_path().parent_path() / "tools" / "standin" / "zelqo-standin";
}

// Reads one line from fd within the time limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The time left is worked out again on each pass, so the whole line shares one limit rather
    // than each byte getting its own.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error only loops back; the deadline check above ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // End of file or a read error gives nullopt, so a child that exits before writing a full line
    // ends the wait early.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

Standin::Standin() : Standin(Options{}) {}

Standin::Standin(Options options) { start(options); }

Standin::~Standin() { stop(); }

void Standin::start(const Options& options) {
  // The certificate is made before the executable is looked up, so cert_ holds its paths even when
  // start fails.
  cert_ = make_test_cert(dir_.path(), "standin");
  std::filesystem::path exe = standin_path();
  if (!std::filesystem::exists(exe)) {
    error_ = "no stand-in executable at " + exe.string() + " (build the target zelqo-standin)";
    return;
  }
  // With --port 0, the real port is taken from the child's first output line, read below.
  std::vector<std::string> args = {exe.string(), "--cert", cert_.cert.string(), "--key", cert_.key.string(),
                                   "--port", "0", "--exit-on-stdin-close"};
  if (!options.otp.empty()) args.insert(args.end(), {"--otp", options.otp});
  if (options.access_ttl_seconds > 0) args.insert(args.end(), {"--access-ttl", std::to_string(options.access_ttl_seconds)});
  args.insert(args.end(), options.args.begin(), options.args.end());
  // argv points into the strings of args, which must stay alive until posix_spawn returns; data()
  // gives the non-const char* its signature takes.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // in carries the test's writes to the child's stdin and out brings the child's stdout back;
  // O_CLOEXEC keeps every pipe end out of the child except the two dup2'd onto 0 and 1.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child-side ends were already closed above, so out reaches end of file once the child
  // exits, and on a failed spawn only the parent's ends are left to close.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    error_ = "could not start " + exe.string();
    return;
  }
  pid_ = pid;
  // The write end of the child's stdin stays open until stop().
  stdin_fd_ = in[1];
  auto line = read_line(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  // Parsing with exceptions off gives a discarded value on bad JSON, and is_object rejects it, as
  // it does the null used when no line came; a line {"port":43121} sets port_ to 43121.
  nlohmann::json first = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  if (!first.is_object() || !first["port"].is_number_integer()) {
    error_ = "the stand-in did not report its port";
    // stop() here kills and reaps the child already spawned, so a failed start does not leave it
    // running.
    stop();
    return;
  }
  port_ = first["port"];
  // running() looks only at pid_ and port_, so it stays true even if the client cannot be built;
  // call() then answers with status 0.
  auto client = net::HttpClient::create(client_settings());
  if (!client) {
    error_ = "no client: " + client.error().message;
    stop();
    return;
  }
  client_.emplace(std::move(client.value()));
}

std::string Standin::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

net::HttpClientSettings Standin::client_settings() const {
  net::HttpClientSettings s;
  s.timeout = std::chrono::seconds(20);
  s.ca_file = cert_.cert;
  // The request log and the state of a long test may pass the program's limit.
  s.answer_limit = 256ull << 20;
  return s;
}

void Standin::export_env() {
  auto set = [&](const char* name, const std::string& value) {
    // Only the first value seen for a name is saved, so repeated calls still restore what was
    // there before the first; a variable that was not set is saved as nullopt and unset later.
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name);
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  };
  set("ZELQO_API_BASE_URL", base_url());
  set("ZELQO_CA_FILE", cert_.cert.string());
}

Standin::Answer Standin::call(const std::string& method, const std::string& path, const nlohmann::json& body,
                              const net::Headers& headers) const {
  Answer answer;
  // Without a client (start failed or stop ran) the answer keeps status 0 and text says why.
  if (!client_) {
    answer.text = "stand-in not running";
    return answer;
  }
  net::HttpRequest r;
  r.method = method;
  r.url = base_url() + path;
  r.headers = headers;
  // A null body sends no body and no Content-Type; any other JSON, even an empty object, is sent.
  if (!body.is_null()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
  }
  auto res = client_->send(r);
  if (!res) {
    answer.text = res.error().message;
    return answer;
  }
  answer.status = res->status;
  answer.text = res->body;
  // A reply that is not JSON leaves body null while text keeps the raw bytes.
  answer.body = nlohmann::json::parse(res->body, nullptr, false);
  if (answer.body.is_discarded()) answer.body = nullptr;
  return answer;
}

namespace {
nlohmann::json expect_ok(const Standin::Answer& a, const std::string& what) {
  // Non-fatal: the test goes on, and the caller gets whatever body came back, null when it was not
  // JSON.
  EXPECT_TRUE(a.status >= 200 && a.status < 300) << "stand-in " << what << ": " << a.status << " " << a.text;
  return a.body;
}
}  // namespace

std::string Standin::seed_account(const std::string& email, const std::string& code) {
  nlohmann::json body = {{"email", email}};
  // With an empty code no code is sent; the returned code is read from the reply, and is empty
  // when the reply has none.
  if (!code.empty()) body["code"] = code;
  auto j = expect_ok(call("POST", "/__standin/accounts", body), "seed account");
  return j.is_object() && j["code"].is_string() ? j["code"].get<std::string>() : "";
}

nlohmann::json Standin::issue_tokens(const std::string& email) {
  return expect_ok(call("POST", "/__standin/tokens", {{"email", email}}), "tokens");
}

void Standin::revoke_refresh_tokens(const std::string& email) {
  expect_ok(call("POST", "/__standin/accounts/revoke", {{"email", email}}), "revoke");
}

void Standin::configure(const nlohmann::json& settings) {
  expect_ok(call("POST", "/__standin/config", settings), "config");
}

void Standin::set_calendar(const std::string& email, const nlohmann::json& events) {
  expect_ok(call("POST", "/__standin/calendar", {{"email", email}, {"events", events}}), "calendar");
}

std::string Standin::add_folder(const std::string& email, const std::string& name, const std::string& id) {
  nlohmann::json body = {{"email", email}, {"name", name}};
  if (!id.empty()) body["id"] = id;
  auto j = expect_ok(call("POST", "/__standin/folders", body), "folder");
  return j.is_object() && j["id"].is_string() ? j["id"].get<std::string>() : "";
}

std::string Standin::approve_sign_in(const std::string& provider_url, const std::string& email,
                                    const std::string& error) {
  std::string base = base_url();
  // rfind from position 0 is a prefix test against base_url plus "/"; on a mismatch the EXPECT
  // records the failure and an empty link is returned.
  EXPECT_EQ(provider_url.rfind(base + "/", 0), 0u) << "not a stand-in address: " << provider_url;
  if (provider_url.rfind(base + "/", 0) != 0) return "";
  std::string path = provider_url.substr(base.size());
  auto encode = [](const std::string& v) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  if (!email.empty()) path += "&email=" + encode(email);
  if (!error.empty()) path += "&error=" + encode(error);
  auto a = call("GET", path);
  // The link is read from the JSON body of the redirect answer.
  EXPECT_EQ(a.status, 302) << a.text;
  return a.body.is_object() && a.body["link"].is_string() ? a.body["link"].get<std::string>() : "";
}

void Standin::fault(const nlohmann::json& faults) { expect_ok(call("POST", "/__standin/faults", faults), "fault"); }

void Standin::random_faults(std::uint64_t seed, double probability, const std::vector<std::string>& routes,
                            double drop_share, const std::vector<int>& statuses) {
  nlohmann::json body = {{"seed", seed}, {"probability", probability}, {"routes", routes},
                         {"drop_share", drop_share}, {"statuses", statuses}};
  expect_ok(call("POST", "/__standin/faults/random", body), "random faults");
}

void Standin::clear_faults() { expect_ok(call("DELETE", "/__standin/faults"), "clear faults"); }

void Standin::release_faults() {
  // A release before the call reaches its delay would be missed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms until the count of held answers is non-zero or 10 s pass; the release is
  // sent either way.
  while (expect_ok(call("GET", "/__standin/faults"), "faults").value("held", 0) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  expect_ok(call("POST", "/__standin/faults/release"), "release faults");
}

nlohmann::json Standin::state() const { return expect_ok(call("GET", "/__standin/state"), "state"); }

nlohmann::json Standin::requests() const { return expect_ok(call("GET", "/__standin/requests"), "requests"); }

void Standin::clear_requests() { expect_ok(call("DELETE", "/__standin/requests"), "clear requests"); }

std::vector<nlohmann::json> Standin::requests_of(const std::string& route) const {
  std::vector<nlohmann::json> out;
  // Fetches the whole request log and filters it here; a reply that is not an array gives an empty
  // result.
  auto all = requests();
  if (all.is_array())
    for (auto& r : all)
      if (r["route"] == route) out.push_back(r);
  return out;
}

std::vector<nlohmann::json> Standin::refused() const {
  std::vector<nlohmann::json> out;
  auto all = requests();
  if (all.is_array())
    for (auto& r : all)
      if (r["outcome"] == "refused") out.push_back(r);
  return out;
}

// Each step resets its member, so a second call, as from the destructor after an explicit stop(),
// does nothing more.
void Standin::stop() {
  client_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    // After SIGTERM, up to 500 polls 10 ms apart (about 5 s) before SIGKILL and a blocking wait.
    for (int i = 0; i < 500 && !gone; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // A waitpid error also ends the wait, as when the child was already reaped.
      if (r == pid_ || r < 0) gone = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Restores each saved variable, and unsets those that were not set before export_env.
  for (auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  saved_env_.clear();
}

}  // namespace zelqo::test
