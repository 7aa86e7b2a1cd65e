// Starts the service stand-in (zelqo-standin) for one test or suite and talks to its admin routes.
//
//   zelqo::test::Standin standin;                 // starts it: fresh certificate, free port
//   ASSERT_TRUE(standin.running()) << standin.error();
//   standin.export_env();                         // ZELQO_API_BASE_URL and ZELQO_CA_FILE for this process
//   std::string code = standin.seed_account("ann@example.test");   // one-time code for that e-mail
//   standin.fault({{"route", "completion"}, {"status", 500}, {"count", 2}});
//   nlohmann::json state = standin.state();       // meetings, chunks (sha256, size), attachments, folders
//
// Route names for faults: "code", "provider", "exchange", "refresh", "calendar", "meeting", "links",
// "completion", "attachment", "confirm", "delete", "folder", "storage", or "*" for all; see
// tools/standin/README.md for every admin route and the fault fields. The stand-in stops when the
// object is destroyed (or at stop()). The executable is found under ZELQO_BUILD_DIR (set by ctest;
// without it, beside the test executable's build folder); ZELQO_STANDIN names another one.
// Tests that use it link zelqo_net (the support library already does) and need no label of their own:
// the stand-in runs on 127.0.0.1 inside the test, so "unit" fits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/standin_cert.h"
#include "support/temp_dir.h"

namespace zelqo::test {

class Standin {
 public:
  struct Options {
    std::string otp;                 // --otp: every account's one-time code (empty: random codes)
    long access_ttl_seconds = 0;     // --access-ttl (0: the stand-in's default, 900 s)
    std::vector<std::string> args;   // further command-line arguments
  };

  Standin();
  explicit Standin(Options options);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool running() const { return pid_ > 0 && port_ > 0; }
  const std::string& error() const { return error_; }  // why it did not start

  int port() const { return port_; }
  std::string base_url() const;                           // "https://127.0.0.1:<port>"
  const std::filesystem::path& ca_file() const { return cert_.cert; }  // trust this to reach it
  const TestCert& cert() const { return cert_; }

  // Sets ZELQO_API_BASE_URL and ZELQO_CA_FILE for this process; the old values come back at stop().
  void export_env();

  // HTTP client settings that trust the stand-in (https only, 20 s, no headers).
  zelqo_desktop_lib::net::HttpClientSettings client_settings() const;

  struct Answer {
    long status = 0;  // 0 when no answer came
    nlohmann::json body;  // null when not JSON
    std::string text;     // the raw body, or the transport error
  };
  // Any call on the stand-in (admin, inspection or API), JSON body when body is not null.
  Answer call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
              const zelqo_desktop_lib::net::Headers& headers = {}) const;

  // Admin helpers; each fails the current test when the stand-in refuses.
  std::string seed_account(const std::string& email, const std::string& code = "");  // -> one-time code
  nlohmann::json issue_tokens(const std::string& email);  // {"access", "refresh", "user"} without a sign-in
  void revoke_refresh_tokens(const std::string& email);
  void configure(const nlohmann::json& settings);  // access_ttl_seconds, token_shape, reject_calendar_event, withhold_links
  void set_calendar(const std::string& email, const nlohmann::json& events);
  std::string add_folder(const std::string& email, const std::string& name, const std::string& id = "");
  // Plays the sign-in provider's page for an address the provider route handed out (the URL the
  // program opened in the browser): answers the link the browser would be sent back to,
  // "hollarn://oauth/callback?state=...&code=..." (or "&error=..." when error is given).
  std::string approve_sign_in(const std::string& provider_url, const std::string& email = "",
                              const std::string& error = "");
  void fault(const nlohmann::json& faults);  // one fault object or an array of them
  void random_faults(std::uint64_t seed, double probability, const std::vector<std::string>& routes = {},
                     double drop_share = 0.0, const std::vector<int>& statuses = {503});
  void clear_faults();
  // Waits (up to 10 s) until a delayed answer is being held, then lets every one held go out
  // at once (the faults stay).
  void release_faults();
  nlohmann::json state() const;     // GET /__standin/state
  nlohmann::json requests() const;  // GET /__standin/requests: every API call received, in order
  void clear_requests();
  // The requests of one route name, in order.
  std::vector<nlohmann::json> requests_of(const std::string& route) const;
  // The requests it refused as the service would (tools/standin/README.md, "What it refuses"):
  // a program that keeps to the service's rules leaves this empty.
  std::vector<nlohmann::json> refused() const;

  void stop();

 private:
  void start(const Options& options);

  TempDir dir_;
  TestCert cert_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string error_;
  std::optional<zelqo_desktop_lib::net::HttpClient> client_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace zelqo::test
