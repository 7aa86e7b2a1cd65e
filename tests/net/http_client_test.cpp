// The HTTP client against real loopback servers: the stand-in over HTTPS and a raw listening
// socket that shows whether anything tried to connect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "framework_core/log.h"
#include "net/http_client.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "support/sha256.h"

namespace {

namespace net = zelqo_desktop_lib::net;
using nlohmann::json;
using zelqo::test::Standin;
using zelqo::test::sha256_hex;

// A plain TCP listener on 127.0.0.1 that never accepts by itself: a connection attempt shows up
// as a pending connection.
class RawListener {
 public:
  // The socket binds to port 0 on loopback so the kernel picks a free port, which getsockname
  // reads back. A client's TCP handshake completes in the backlog without any accept, so a pending
  // entry proves that a connection was attempted.
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing frees the port, which ClosedPortIsAConnectFailure relies on to get a port that nothing
  // listens on.
  ~RawListener() { ::close(fd_); }
  int port() const { return port_; }
  // Takes at most one pending connection. With nothing queued, the nonblocking accept fails at
  // once and the answer is false; a true answer consumes that connection.
  bool someone_connected() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets a variable for its scope, or removes it when given nullptr. On destruction it puts back the
// earlier value, or removes the variable if there was none. The name is kept only as a pointer, so
// it must outlive the object; every use here passes a literal.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may replace the string that getenv pointed at.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A chunk's upload as the worker sends it: the file streamed to its storage link.
net::HttpRequest chunk_put(const std::string& link, const std::filesystem::path& file) {
  // body_file makes the client read the body from the file instead of from memory.
  net::HttpRequest put;
  put.method = "PUT";
  put.url = link;
  put.headers = {{"Content-Type", "audio/mp4"}};
  put.body_file = file;
  return put;
}

// Puts the Standin's CA file into the settings so that its certificate is trusted. A failed create
// is recorded as a test failure.
net::HttpClient client_for(const Standin& s, net::HttpClientSettings settings) {
  settings.ca_file = s.ca_file();
  auto c = net::HttpClient::create(std::move(settings));
  EXPECT_TRUE(c.ok());
  return std::move(c.value());
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so every test here runs against a started
  // server.
  void SetUp() override { ASSERT_TRUE(standin.running()) << standin.error(); }
  Standin standin;
};

// ---- refused before sending ----

struct RefusedCase {
  const char* name;
  // A function of the port rather than a string, so each case builds its URL after the listener
  // has picked its port. The captureless lambdas below convert to this pointer.
  std::string (*url)(int port);
  net::Headers headers;
};

class RefusedUnsent : public ::testing::TestWithParam<RefusedCase> {};

// Each case must fail as Refused and leave the listener's backlog empty, which shows that the
// check ran before any connect.
TEST_P(RefusedUnsent, NothingReachesTheListener) {
  RawListener listener;
  auto client = net::service_client();
  ASSERT_TRUE(client.ok());
  net::HttpRequest r;
  r.url = GetParam().url(listener.port());
  r.headers = GetParam().headers;
  auto res = client->send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Refused) << res.error().message;
  // Give a stray connect the time to land in the backlog before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(listener.someone_connected());
}

std::string port_url(const char* scheme, int port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/auth/refresh-tokens";
}

// The case name becomes the test name, so it holds only letters, digits and underscores. The cases
// cover plain and upper-case http, other schemes, no scheme, an unclosed IPv6 literal, a header
// value with CR LF and a header name with a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUnsent,
    ::testing::Values(
        RefusedCase{"http", [](int p) { return port_url("http", p); }, {}},
        RefusedCase{"upper_case_http", [](int p) { return port_url("HTTP", p); }, {}},
        RefusedCase{"ftp", [](int p) { return port_url("ftp", p); }, {}},
        RefusedCase{"ws", [](int p) { return port_url("ws", p); }, {}},
        RefusedCase{"no_scheme", [](int p) { return "127.0.0.1:" + std::to_string(p) + "/x"; }, {}},
        RefusedCase{"garbage", [](int) { return std::string("https://[::1"); }, {}},
        RefusedCase{"header_with_line_break", [](int p) { return port_url("https", p); },
                    {{"X-Test", "a\r\nInjected: yes"}}},
        RefusedCase{"header_name_with_space", [](int p) { return port_url("https", p); }, {{"Bad Name", "v"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The control: a request that is allowed does reach the same kind of listener.
TEST(HttpClient, AllowedRequestDoesReachTheListener) {
  // Same setup over https. TCP connects to the listener, which never speaks TLS, so the 200 ms
  // timeout ends the call as Timeout. The pending connection shows that the listener does detect
  // attempts.
  RawListener listener;
  auto client = net::service_client();
  ASSERT_TRUE(client.ok());
  net::HttpRequest r;
  r.url = port_url("https", listener.port());
  r.timeout = std::chrono::milliseconds(200);
  auto res = client->send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Timeout);
  EXPECT_TRUE(listener.someone_connected());
}

// Turning https_only off lets http through, but file, ftp and gopher are still Refused.
TEST(HttpClient, ClientAllowingHttpStillRefusesOtherSchemes) {
  auto s = net::base_settings();
  s.https_only = false;
  auto client = net::HttpClient::create(s);
  ASSERT_TRUE(client.ok());
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    auto res = client->get(url);
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_EQ(res.error().kind, net::HttpErrorKind::Refused) << url << ": " << res.error().message;
  }
}

// A body file that cannot be opened is refused before any connect, so the listener sees nothing.
TEST(HttpClient, MissingBodyFileIsRefusedUnsent) {
  RawListener listener;
  auto client = net::service_client();
  ASSERT_TRUE(client.ok());
  net::HttpRequest r;
  r.method = "PUT";
  r.url = port_url("https", listener.port());
  r.body_file = "/nonexistent/zelqo/chunk.m4a";
  auto res = client->send(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Refused);
  EXPECT_FALSE(listener.someone_connected());
}

// ---- identification headers ----

TEST_F(HttpClientTest, ServiceClientSendsClientHeaderAndUserAgent) {
  // export_env points the environment at the Standin, so api_base_url and service_client talk to
  // it. A 401 still counts as ok(), because an HTTP status is an answer, not a transport failure.
  // The Standin records header names lower-cased.
  standin.export_env();
  auto client = net::service_client();
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto res = client->post_json(net::api_base_url() + "/auth/refresh-tokens", R"({"refreshToken":"nope"})");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 401);
  auto seen = standin.requests_of("refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["x-zelqo-client"], "linux/0.2.16");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "ZelqoDesktop/0.2.16 (Linux)");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["body"], R"({"refreshToken":"nope"})");
}

// base_settings carries no user agent. With only the client header added as a default, the request
// goes out without User-Agent.
TEST_F(HttpClientTest, WithoutUserAgentSettingNoUserAgentIsSent) {
  auto s = net::base_settings();
  s.default_headers = {{std::string(net::kClientHeaderName), std::string(net::client_header_value())}};
  auto client = client_for(standin, s);
  auto res = client.get(standin.base_url() + "/integrations/calendar/events?provider=all");
  ASSERT_TRUE(res.ok()) << res.error().message;
  auto seen = standin.requests_of("calendar");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["headers"].contains("user-agent"));
  EXPECT_EQ(seen[0]["headers"]["x-zelqo-client"], "linux/0.2.16");
}

// A per-request header in different letter case replaces the default of the same name instead of
// being sent beside it.
TEST_F(HttpClientTest, RequestHeaderReplacesDefaultOfSameName) {
  auto s = net::service_settings();
  auto client = client_for(standin, s);
  auto res = client.get(standin.base_url() + "/integrations/calendar/events", {{"X-Zelqo-Client", "other/1"}});
  ASSERT_TRUE(res.ok()) << res.error().message;
  auto seen = standin.requests_of("calendar");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["x-zelqo-client"], "other/1");
}

// ---- redirects ----

class RedirectNotFollowed : public HttpClientTest, public ::testing::WithParamInterface<int> {};

// For each redirect status the client returns the 3xx answer with its Location and body, and the
// Standin records only this one request.
TEST_P(RedirectNotFollowed, AnswerComesBackAsItIs) {
  standin.fault({{"route", "calendar"}, {"status", GetParam()},
                 {"headers", {{"Location", standin.base_url() + "/auth/verify-otp"}}}, {"body", "moved"}});
  auto client = client_for(standin, net::service_settings());
  auto res = client.get(standin.base_url() + "/integrations/calendar/events");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, GetParam());
  EXPECT_EQ(res->header("location").value_or(""), standin.base_url() + "/auth/verify-otp");
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(standin.requests().size(), 1u);  // nothing went to the Location
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectNotFollowed, ::testing::Values(301, 302, 303, 307, 308));

// ---- trust ----

TEST_F(HttpClientTest, TrustsOnlyTheGivenCaFile) {
  // Three clients call the same server. The Standin's CA succeeds, and an unrelated self-made CA
  // fails with Tls. Default settings with the CA variable cleared cannot take the Standin's CA
  // from the environment, so they fail with Tls against the system store too.
  zelqo::test::TempDir other_dir;
  auto other = zelqo::test::make_test_cert(other_dir.path(), "other");
  std::string url = standin.base_url() + "/__standin/state";

  auto trusted = client_for(standin, net::base_settings());
  auto ok = trusted.get(url);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);

  auto s = net::base_settings();
  s.ca_file = other.cert;
  auto wrong = net::HttpClient::create(s);
  ASSERT_TRUE(wrong.ok());
  auto refused = wrong->get(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, net::HttpErrorKind::Tls) << refused.error().message;

  ScopedEnv no_override("ZELQO_CA_FILE", nullptr);
  auto system = net::HttpClient::create(net::base_settings());
  ASSERT_TRUE(system.ok());
  auto untrusted = system->get(url);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, net::HttpErrorKind::Tls) << untrusted.error().message;
}

// base_settings takes its CA file from this variable when it is set, which is why no ca_file is
// given here.
TEST_F(HttpClientTest, CaFileFromEnvironmentIsUsedBySettings) {
  ScopedEnv ca("ZELQO_CA_FILE", standin.ca_file().c_str());
  auto client = net::HttpClient::create(net::base_settings());
  ASSERT_TRUE(client.ok());
  auto res = client->get(standin.base_url() + "/__standin/state");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// A CA path that does not exist makes client creation fail, rather than producing a client that
// fails later.
TEST(HttpClient, MissingCaFileFailsToBuild) {
  ScopedEnv ca("ZELQO_CA_FILE", "/nonexistent/zelqo-ca.pem");
  auto client = net::service_client();
  ASSERT_FALSE(client.ok());
}

// ---- transport failures ----

TEST_F(HttpClientTest, PerRequestTimeoutCutsASlowAnswer) {
  // The answer is held 3000 ms against a 300 ms request timeout. Ending under 2500 ms shows that
  // the request's own timeout cut the call, not the delayed answer.
  standin.fault({{"route", "calendar"}, {"delay_ms", 3000}});
  auto client = client_for(standin, net::service_settings());
  net::HttpRequest r;
  r.url = standin.base_url() + "/integrations/calendar/events";
  r.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto res = client.send(r);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Timeout);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// The drop fault covers one call only. The first post fails with a kind other than Refused; the
// second reaches the route and gets 401 because it carries no token.
TEST_F(HttpClientTest, DroppedConnectionIsATransportFailure) {
  standin.fault({{"route", "meeting"}, {"drop", true}});
  auto client = client_for(standin, net::service_settings());
  auto res = client.post_json(standin.base_url() + "/meetings", "{}");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().kind, net::HttpErrorKind::Refused);
  // The next call goes through: the drop was for one call only.
  auto again = client.post_json(standin.base_url() + "/meetings", "{}");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->status, 401);
}

// An answer lost after the server acted. On a connection of its own the caller sees a transport
// failure; on a connection kept from an earlier answer, libcurl takes the silence for a stale
// connection and sends the request again on a new one by itself, so the route runs twice and the
// caller gets the second answer. A body streamed from a file cannot be rewound (the client gives
// libcurl no seek callback), so such a request fails instead of going out twice.
class LostAnswer : public HttpClientTest {
 protected:
  // ASSERT_NO_FATAL_FAILURE stops here if the base SetUp failed, before tokens are asked of a
  // server that is not running.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HttpClientTest::SetUp());
    auth_ = {{"Authorization", "Bearer " + standin.issue_tokens("ann@example.test")["access"].get<std::string>()}};
  }
  static std::string create_body() {
    return json{{"number_of_chunks", 1}, {"meeting_length", 60}, {"source", "desktop"},
                {"recorded_at", "2026-01-01T10:00:00Z"}}
        .dump();
  }
  // A client whose one connection is already open and kept.
  net::HttpClient warm_client() {
    // The calendar GET leaves its connection in the client's pool, so the next request reuses it.
    auto client = client_for(standin, net::service_settings());
    auto warm = client.get(standin.base_url() + "/integrations/calendar/events", auth_);
    EXPECT_TRUE(warm.ok()) << warm.error().message;
    return client;
  }
  std::vector<std::string> outcomes(const std::string& route) {
    std::vector<std::string> out;
    for (const auto& r : standin.requests_of(route)) out.push_back(r["outcome"]);
    return out;
  }
  net::Headers auth_;
};

// On a fresh connection the server creates the meeting and then loses the answer. The caller sees
// a failure, the route ran once and one meeting exists.
TEST_F(LostAnswer, OnANewConnectionItIsATransportFailure) {
  standin.fault({{"route", "meeting"}, {"lose_answer", true}});
  auto client = client_for(standin, net::service_settings());
  auto res = client.post_json(standin.base_url() + "/meetings", create_body(), auth_);
  ASSERT_FALSE(res.ok()) << res->status;
  EXPECT_NE(res.error().kind, net::HttpErrorKind::Refused);
  EXPECT_EQ(outcomes("meeting"), std::vector<std::string>{"answer_lost"});
  EXPECT_EQ(standin.state()["meetings"].size(), 1u);
}

// libcurl retries the answer lost on the reused connection on a new one. The result is two
// outcomes, a 201 for the caller and two stored meetings.
TEST_F(LostAnswer, OnAKeptConnectionCurlSendsTheRequestAgain) {
  auto client = warm_client();
  standin.fault({{"route", "meeting"}, {"lose_answer", true}});
  auto res = client.post_json(standin.base_url() + "/meetings", create_body(), auth_);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(outcomes("meeting"), (std::vector<std::string>{"answer_lost", "answered"}));
  EXPECT_EQ(standin.state()["meetings"].size(), 2u);  // the first one's answer went nowhere
}

// The meeting is created by a client without faults, to get an upload link. The GET to the faults
// route warms the upload client's connection, and then the storage route loses its answer. The
// streamed PUT fails instead of being retried, with one outcome and one recorded put.
TEST_F(LostAnswer, OnAKeptConnectionAFileBodyIsNotSentAgain) {
  auto created = client_for(standin, net::service_settings()).post_json(standin.base_url() + "/meetings",
                                                                        create_body(), auth_);
  ASSERT_TRUE(created.ok() && created->status == 201);
  const std::string link = json::parse(created->body)["upload_urls"][0]["upload_url"];
  zelqo::test::TempDir dir;
  zelqo::test::write_file(dir / "chunk.m4a", std::string(100000, 'c'));

  auto upload = client_for(standin, net::base_settings());
  ASSERT_TRUE(upload.get(standin.base_url() + "/__standin/faults").ok());  // keeps a connection
  standin.fault({{"route", "storage"}, {"lose_answer", true}});
  auto res = upload.send(chunk_put(link, dir / "chunk.m4a"));
  ASSERT_FALSE(res.ok()) << res->status;
  EXPECT_EQ(outcomes("storage"), std::vector<std::string>{"answer_lost"});
  EXPECT_EQ(standin.state()["meetings"][0]["chunks"][0]["puts"], 1);
}

// The listener is gone once the block ends, so its port is closed and connecting fails as Connect,
// not Refused or Timeout.
TEST(HttpClient, ClosedPortIsAConnectFailure) {
  int port;
  {
    RawListener l;
    port = l.port();
  }
  auto client = net::service_client();
  ASSERT_TRUE(client.ok());
  auto res = client->get("https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Connect) << res.error().message;
}

// ---- bodies ----

TEST_F(HttpClientTest, StreamedFileBodyArrivesWhole) {
  // Creates a one-chunk meeting to get a storage link for the upload.
  auto tokens = standin.issue_tokens("ann@example.test");
  auto client = client_for(standin, net::service_settings());
  net::Headers auth = {{"Authorization", "Bearer " + tokens["access"].get<std::string>()}};
  auto created = client.post_json(standin.base_url() + "/meetings",
                                  json{{"number_of_chunks", 1}, {"meeting_length", 60}, {"source", "desktop"},
                                       {"recorded_at", "2026-01-01T10:00:00Z"}}
                                      .dump(),
                                  auth);
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->status, 201) << created->body;
  std::string link = json::parse(created->body)["upload_urls"][0]["upload_url"];

  zelqo::test::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // Every byte is computed from its index, so a lost, repeated or reordered range changes the size
  // or the SHA-256 that the Standin reports.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  zelqo::test::write_file(dir / "chunk.m4a", bytes);

  // The upload client is built from base_settings, with a long timeout and the user agent set.
  auto upload = client_for(standin, [] {
    auto s = net::base_settings();
    s.timeout = std::chrono::seconds(600);
    s.user_agent = std::string(net::user_agent());
    return s;
  }());
  auto res = upload.send(chunk_put(link, dir / "chunk.m4a"));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);

  // The Standin keeps the size, digest and content type of what it stored, and all three must
  // match the file.
  auto chunk = standin.state()["meetings"][0]["chunks"][0];
  EXPECT_EQ(chunk["size"], bytes.size());
  EXPECT_EQ(chunk["sha256"], sha256_hex(bytes));
  EXPECT_EQ(chunk["content_type"], "audio/mp4");
}

// Answers of a chosen size from the stand-in (spaces, made as they go out), read with a small
// limit: at the limit they arrive whole, past it the request fails and no more is read.
TEST_F(HttpClientTest, AnswersAreReadUpToTheirLimit) {
  // kLimit is 262144 bytes, the number in the expected message. "announced" means a Content-Length
  // is sent; otherwise the body is chunked. "streamed" hands the body to on_body instead of
  // collecting it.
  constexpr std::uint64_t kLimit = 256 * 1024;
  struct Row {
    const char* name;
    std::uint64_t size;
    bool announced;
    bool streamed;
    int status;
    bool fits;
  } rows[] = {
      {"at the limit", kLimit, true, false, 200, true},
      {"at the limit, chunked", kLimit, false, false, 200, true},
      {"at the limit, streamed", kLimit, true, true, 200, true},
      {"one byte over, announced", kLimit + 1, true, false, 200, false},
      {"one byte over, chunked", kLimit + 1, false, false, 200, false},
      {"over, announced, streamed", 8 * kLimit, true, true, 200, false},
      {"over, chunked, streamed", 8 * kLimit, false, true, 200, false},
      {"an error page over it", 8 * kLimit, false, false, 500, false},
  };
  zelqo::test::TempDir logs;
  // The log goes to a temporary directory. shutdown after the loop flushes it, so the warning can
  // be read back.
  zelqo::log::init({logs.path()});
  for (const auto& row : rows) {
    // Each row sets a fresh fault and builds a fresh client with answer_limit set to kLimit.
    standin.fault({{"route", "calendar"},
                   {"status", row.status},
                   {"body_size", row.size},
                   {"announce_length", row.announced}});
    auto settings = net::service_settings();
    settings.answer_limit = kLimit;
    auto client = client_for(standin, settings);
    net::HttpRequest r;
    r.url = standin.base_url() + "/integrations/calendar/events";
    std::uint64_t streamed = 0;
    if (row.streamed)
      r.on_body = [&](std::string_view chunk, long, std::optional<std::uint64_t>) {
        streamed += chunk.size();
        return true;
      };
    auto res = client.send(r);
    // Rows that fit return their full size, counted either in the callback or in the collected
    // body.
    if (row.fits) {
      ASSERT_TRUE(res.ok()) << row.name << ": " << res.error().message;
      EXPECT_EQ(res->status, row.status) << row.name;
      EXPECT_EQ(row.streamed ? streamed : res->body.size(), row.size) << row.name;
      continue;
    }
    // Rows past the limit fail as TooLarge with the fixed message. No more than kLimit bytes ever
    // reach the callback, the 500 page included.
    ASSERT_FALSE(res.ok()) << row.name;
    EXPECT_EQ(res.error().kind, net::HttpErrorKind::TooLarge) << row.name << ": " << res.error().message;
    EXPECT_EQ(res.error().message, "the answer passed the limit of 262144 bytes") << row.name;
    EXPECT_LE(streamed, kLimit) << row.name;
    // An announced length above the limit is refused before any of the body is taken.
    if (row.announced) EXPECT_EQ(streamed, 0u) << row.name;
  }
  zelqo::log::shutdown();
  const std::string log = zelqo::test::read_file(logs / "Zelqo.log");
  // The warning names the host and the method and says the request was stopped.
  EXPECT_NE(log.find("][zelqo_desktop_lib::net][WARN] net: the answer from 127.0.0.1 to GET passed the limit of "
                     "262144 bytes; the request was stopped"),
            std::string::npos)
      << log;
}

// Every client is bounded unless it says otherwise, and a request may give its own limit.
TEST_F(HttpClientTest, EveryClientHasALimitAndARequestMayGiveItsOwn) {
  // Both settings default to kAnswerLimit. The fault serves two calls with an unannounced 64 MiB
  // body. The default limit refuses it as TooLarge, which places kAnswerLimit below 64 MiB. A
  // request whose own answer_limit is exactly 64 MiB then streams all of it.
  EXPECT_EQ(net::base_settings().answer_limit, net::kAnswerLimit);
  EXPECT_EQ(net::service_settings().answer_limit, net::kAnswerLimit);
  standin.fault({{"route", "calendar"}, {"status", 200}, {"body_size", 64ull << 20}, {"announce_length", false},
                 {"count", 2}});
  auto client = client_for(standin, net::service_settings());
  const std::string url = standin.base_url() + "/integrations/calendar/events";
  auto res = client.get(url);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::TooLarge) << res.error().message;

  net::HttpRequest big;
  big.url = url;
  big.answer_limit = 64ull << 20;
  std::uint64_t streamed = 0;
  big.on_body = [&](std::string_view chunk, long, std::optional<std::uint64_t>) {
    streamed += chunk.size();
    return true;
  };
  auto whole = client.send(big);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(streamed, 64ull << 20);
}

// A DELETE without a body reaches the server with zero body bytes and no Content-Type header.
TEST_F(HttpClientTest, RequestWithoutBodySendsNoContentType) {
  auto client = client_for(standin, net::service_settings());
  net::HttpRequest del;
  del.method = "DELETE";
  del.url = standin.base_url() + "/meetings/m/attachments/a";
  auto res = client.send(del);
  ASSERT_TRUE(res.ok()) << res.error().message;
  auto seen = standin.requests_of("delete");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "DELETE");
  EXPECT_EQ(seen[0]["body_size"], 0);
  EXPECT_FALSE(seen[0]["headers"].contains("content-type"));
}

// Six threads each make five GETs through the one client, and all 30 must come back 200.
TEST_F(HttpClientTest, SharedClientServesManyThreads) {
  auto client = client_for(standin, net::service_settings());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto res = client.get(standin.base_url() + "/__standin/faults");
        if (res.ok() && res->status == 200) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

// ---- base URL ----

TEST(ApiBaseUrl, EnvironmentOverridesBuildSetting) {
  {
    ScopedEnv none("ZELQO_API_BASE_URL", nullptr);
    std::string built = net::api_base_url();
    EXPECT_TRUE(built.rfind("https://", 0) == 0) << built;
    EXPECT_NE(built.back(), '/');
    ScopedEnv empty("ZELQO_API_BASE_URL", "");
    EXPECT_EQ(net::api_base_url(), built);
  }
  // A set value wins, with its trailing slashes removed.
  ScopedEnv set("ZELQO_API_BASE_URL", "https://127.0.0.1:4431//");
  EXPECT_EQ(net::api_base_url(), "https://127.0.0.1:4431");
}

// ---- the whole-request limit of the service client (about 20 s of real time) ----

TEST_F(HttpClientTest, ServiceClientGivesUpOnAnAnswerAfter25Seconds) {
  // The answer is delayed 25 s. The call must end as Timeout between 19.5 s and 24 s, so the
  // service client's own whole-request limit, near 20 s, ends it before the answer comes.
  standin.export_env();
  standin.fault({{"route", "code"}, {"delay_ms", 25000}});
  auto client = net::service_client();
  ASSERT_TRUE(client.ok());
  auto start = std::chrono::steady_clock::now();
  auto res = client->post_json(net::api_base_url() + "/auth/verify-otp", R"({"email":"a@b.c","token":"1"})");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, net::HttpErrorKind::Timeout) << res.error().message;
  EXPECT_GE(took, 19.5);
  EXPECT_LT(took, 24.0);
}

}  // namespace
