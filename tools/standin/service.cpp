/*
 * Keeps an in-memory model of the service (accounts, meetings with their chunk and attachment
 * uploads, folders and OAuth hand-offs) and installs the HTTP routes that read and change it. All
 * of this lives in Service::State and is guarded by its single mutex. API routes go through api(),
 * which logs the request, applies the strict checks and consults the scripted faults before
 * running the handler under the lock. Routes under /__standin use admin(), which takes the lock
 * but skips logging and faults, and the fault routes call faults_ directly. Upload links are
 * tokens in State::storage that map back to a meeting's chunk or attachment.
 */
#include "service.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <fstream>
#include <iterator>
#include <set>

#include "crypto.h"
#include "rules.h"

namespace standin {

using nlohmann::json;

namespace {

// Limits for the checks that run in both modes: kMaxChunks matches the strict bound in the rules,
// and kMaxAttachmentBytes is 100 MiB. kMaxLoggedBody caps how much of each request body goes into
// the request log.
constexpr std::size_t kMaxChunks = 10000;
constexpr std::int64_t kMaxAttachmentBytes = 100LL * 1024 * 1024;
constexpr std::size_t kMaxLoggedBody = 4096;

// Whole seconds of the system clock since its epoch. The same clock sets iat and exp in issued
// tokens and checks exp when authorising.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so echoing client
  // strings back in titles or the request log cannot abort a handler mid-answer.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// Builds {"error": {code, message, ...extra}}. Keys from extra are merged afterwards and could
// overwrite code or message; the chunk_missing answer uses extra to add chunk_indices beside them.
void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                json extra = json::object()) {
  json error = {{"code", code}, {"message", message}};
  for (auto& [k, v] : extra.items()) error[k] = v;
  send_json(res, status, {{"error", error}});
}

// The request body as a JSON object, or an error answer already written.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  // With exceptions disabled, bad input comes back as a discarded value instead of throwing. An
  // empty body is not valid JSON and fails too. Arrays and scalars are refused as well, because
  // the handlers look up fields by key.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    send_error(res, 400, "invalid_json", "The request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// A body of `size` spaces made piece by piece as it goes out, so that the stand-in holds none of it.
void send_filler(httplib::Response& res, std::uint64_t size, bool announce_length, const std::string& type) {
  // One shared 64 KiB block of spaces, built on first use, is the only memory any filler body
  // needs.
  static const std::string block(1 << 16, ' ');
  // With a declared length, the server asks for pieces until size bytes are out. Each call writes
  // at most one block, and offset can be ignored because every byte is a space.
  if (announce_length) {
    res.set_content_provider(static_cast<std::size_t>(size), type.c_str(),
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
    return;
  }
  // Without a length, the body goes out chunked. sent lives in a shared_ptr so the count persists
  // across calls and copies of the lambda. For example, size 150000 goes out as 65536, 65536 and
  // 18928 bytes and then done().
  auto sent = std::make_shared<std::uint64_t>(0);
  res.set_chunked_content_provider(type.c_str(), [size, sent](std::size_t, httplib::DataSink& sink) {
    if (*sent >= size) {
      sink.done();
      return true;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - *sent));
    *sent += n;
    return sink.write(block.data(), n);
  });
}

// Cuts the connection under the server's feet: the client gets no answer at all.
void cut_connection(const httplib::Request& req, httplib::Response& res) {
  // Shutting the socket in both directions leaves the client with a closed connection instead of
  // an answer. The status only fills the response object; the write that follows finds the socket
  // already shut.
  if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
  res.status = 500;
}

// The same test as is_unsigned in the rules: a signed or unsigned JSON integer that is not
// negative.
bool is_nonneg_int(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0); }

}  // namespace

// Stored by email in State::accounts, but tokens, meetings and folders refer to it by id, which
// account_by_id finds by a linear scan.
struct Account {
  std::string id;
  std::string email;
  std::string otp;  // the last one-time code sent; empty once used
  // Every refresh token issued and not yet spent: a refresh erases one and inserts a new one, and
  // the revoke route clears them all.
  std::set<std::string> refresh_tokens;
  json calendar_events = json::array();
};

// What the uploads to one link recorded. stored is false until the first PUT. Each later PUT
// overwrites the hash, size and type and increments puts.
struct StoredObject {
  bool stored = false;
  std::string sha256;
  std::size_t size = 0;
  std::string content_type;
  int puts = 0;
};

// A deleted attachment stays in the meeting's list so the state dump still shows it, but
// live_attachment skips it and its token is removed from State::storage.
struct Attachment {
  std::string id;
  std::string file_name, content_type;
  std::int64_t size_bytes = 0;
  std::string upload_token;
  StoredObject object;
  bool confirmed = false;
  bool deleted = false;
};

// chunk_tokens keeps only the newest token per index. Older tokens stay in State::storage, but the
// storage route refuses them by comparing against this map.
struct Meeting {
  std::string id;
  std::string owner;  // account id
  json fields;        // the create request's body
  std::size_t chunks = 0;
  std::map<std::size_t, std::string> chunk_tokens;  // index -> latest storage token
  std::map<std::size_t, StoredObject> chunk_objects;
  // Stays "pending" until a completion call finds every chunk stored, then becomes "completed"; no
  // route sets it back.
  std::string upload_status = "pending";
  bool discarded = false;
  std::optional<std::string> folder_id;
  std::vector<Attachment> attachments;
  // Counters of accepted link re-requests and of completion calls with a valid body, shown in the
  // state dump.
  int link_requests = 0;
  int completion_requests = 0;
};

struct Folder {
  std::string id, owner, name;
};

// Exactly one of chunk and attachment is set, depending on whether new_chunk_link or the
// attachment route made the token.
struct StorageTarget {
  std::string meeting_id;
  std::optional<std::size_t> chunk;        // a chunk's link
  std::optional<std::string> attachment;   // or an attachment's
};

// Saved by the OAuth URL route under its state value and consumed by the authorize page.
struct PendingOAuth {
  std::string provider, challenge, state;
};

// Issued by the authorize page and spent by the first exchange. challenge is the PKCE challenge
// that the verifier must match.
struct OAuthCode {
  std::string provider, challenge, account_id;
};

struct Service::State {
  std::mutex mutex;  // guards everything below
  // A fresh random signing key for each process, so tokens from an earlier run never verify.
  std::string jwt_key = random_bytes(32);
  std::map<std::string, Account> accounts;  // by email
  std::map<std::string, Meeting> meetings;  // by id
  std::map<std::string, Folder> folders;    // by id
  std::map<std::string, StorageTarget> storage;  // by token
  std::map<std::string, PendingOAuth> oauth_pending;  // by state
  std::map<std::string, OAuthCode> oauth_codes;       // by code
  // The request log: api() appends every call it sees, and only DELETE /__standin/requests empties
  // it.
  json requests = json::array();
  // Settings the admin route may change.
  long access_ttl = 900;
  std::string token_shape = "nested";  // "nested", "camel", "flat"
  bool reject_calendar_event = false;
  // Chunk indices whose links the create-meeting answer leaves out. Their tokens are still made
  // and work, and re-requesting links hands them out.
  std::set<std::size_t> withhold_links;
  std::string public_base;
  bool refused = false;  // the route running now refused its call (logged as "refused")

  // api() resets refused before each handler and reads it afterwards, both under the lock, so a
  // refusal cannot carry over to the next call.
  void refuse(httplib::Response& res, const Refusal& r) {
    send_error(res, r.status, r.code, r.message);
    refused = true;
  }

  // Linear scan over all accounts; returns null for an unknown id.
  Account* account_by_id(const std::string& id) {
    for (auto& [_, a] : accounts)
      if (a.id == id) return &a;
    return nullptr;
  }

  // Returns the existing account for this email or creates one with a new id. It never changes an
  // existing account, so repeated calls keep the same id.
  Account& ensure_account(const std::string& email) {
    auto it = accounts.find(email);
    if (it != accounts.end()) return it->second;
    Account a;
    a.id = random_uuid();
    a.email = email;
    return accounts.emplace(email, std::move(a)).first->second;
  }

  json user_json(const Account& a) const { return {{"id", a.id}, {"email", a.email}}; }

  // Signs sub, email, iat, exp and a random jti with the process key. exp is iat plus the current
  // access_ttl (900 by default). A ttl of 0 makes exp equal iat, which authorise already treats as
  // expired.
  std::string access_token(const Account& a) {
    std::int64_t now = now_seconds();
    return sign_jwt({{"sub", a.id}, {"email", a.email}, {"iat", now}, {"exp", now + access_ttl}, {"jti", random_token(8)}},
                    jwt_key);
  }

  // Issues a new pair (the refresh token is remembered) in the configured answer shape.
  json token_answer(Account& a, bool with_user) {
    // "camel" puts accessToken and refreshToken at the top level, "flat" uses access and refresh,
    // and "nested" or any other value wraps the pair in "tokens".
    std::string access = access_token(a);
    std::string refresh = random_token(32);
    a.refresh_tokens.insert(refresh);
    json answer;
    if (token_shape == "camel") {
      answer = {{"accessToken", access}, {"refreshToken", refresh}};
    } else if (token_shape == "flat") {
      answer = {{"access", access}, {"refresh", refresh}};
    } else {
      answer = {{"tokens", {{"access", access}, {"refresh", refresh}}}};
    }
    if (with_user) answer["user"] = user_json(a);
    return answer;
  }

  // Every storage link is the public base the server was installed with, followed by /storage/ and
  // the token.
  std::string link(const std::string& token) const { return public_base + "/storage/" + token; }

  // Registers a new token for one chunk and makes it that chunk's only accepted one. An earlier
  // token for the same index stays in storage but is refused on upload.
  std::string new_chunk_link(Meeting& m, std::size_t index) {
    std::string token = random_token(24);
    storage[token] = StorageTarget{m.id, index, std::nullopt};
    m.chunk_tokens[index] = token;
    return link(token);
  }

  // The signed-in account of a request, or none (an answer 401 is already written).
  Account* authorise(const httplib::Request& req, httplib::Response& res) {
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind(prefix, 0) tests only for the prefix at position 0, and the match is case-sensitive,
    // so "bearer x" fails.
    if (header.rfind(prefix, 0) != 0) {
      send_error(res, 401, "unauthorized", "Missing bearer token");
      return nullptr;
    }
    auto payload = verify_jwt(header.substr(prefix.size()), jwt_key);
    // A token must verify against this process's key and carry an integer exp and a string sub;
    // anything else gets the generic invalid-token answer.
    if (!payload || !(*payload)["exp"].is_number_integer() || !(*payload)["sub"].is_string()) {
      send_error(res, 401, "unauthorized", "Invalid access token");
      return nullptr;
    }
    // exp equal to now already counts as expired. This case has its own code, token_expired, so a
    // client can tell it from a bad token.
    if ((*payload)["exp"].get<std::int64_t>() <= now_seconds()) {
      send_error(res, 401, "token_expired", "Access token expired");
      return nullptr;
    }
    // A token can verify and still name an id that matches no account.
    Account* a = account_by_id((*payload)["sub"]);
    if (!a) send_error(res, 401, "unauthorized", "Unknown account");
    return a;
  }

  // A meeting of another account gets the same 404 as one that does not exist, so the answer does
  // not tell the two cases apart.
  Meeting* owned_meeting(const Account& a, const std::string& id, httplib::Response& res) {
    auto it = meetings.find(id);
    if (it == meetings.end() || it->second.owner != a.id) {
      send_error(res, 404, "not_found", "Meeting not found");
      return nullptr;
    }
    return &it->second;
  }
  // The meeting's attachment of that id that is not deleted; answers 404 itself when there is none.
  static Attachment* live_attachment(Meeting& m, const std::string& id, httplib::Response& res) {
    for (auto& at : m.attachments)
      if (at.id == id && !at.deleted) return &at;
    send_error(res, 404, "not_found", "Attachment not found");
    return nullptr;
  }

  static json object_json(const StoredObject& o) {
    return {{"stored", o.stored}, {"sha256", o.sha256}, {"size", o.size}, {"content_type", o.content_type},
            {"puts", o.puts}};
  }

  json attachment_json(const Attachment& at) const {
    return {{"id", at.id}, {"file_name", at.file_name}, {"content_type", at.content_type},
            {"size_bytes", at.size_bytes}, {"status", at.confirmed ? "uploaded" : "pending"}};
  }

  // The full state for the inspection route. Every chunk index below the count is listed, with a
  // blank not-stored record for indices never uploaded. Owners are shown by email, or as empty if
  // their id matches no account.
  json describe() const {
    json accs = json::array();
    for (const auto& [email, a] : accounts)
      accs.push_back({{"id", a.id}, {"email", email}, {"refresh_tokens", a.refresh_tokens.size()},
                      {"calendar_events", a.calendar_events.size()}});
    json ms = json::array();
    for (const auto& [id, m] : meetings) {
      json chunks = json::array();
      for (std::size_t i = 0; i < m.chunks; ++i) {
        auto it = m.chunk_objects.find(i);
        json c = it == m.chunk_objects.end() ? object_json(StoredObject{}) : object_json(it->second);
        c["index"] = i;
        chunks.push_back(c);
      }
      json atts = json::array();
      for (const auto& at : m.attachments) {
        json j = attachment_json(at);
        // The dump adds the raw confirmed and deleted flags and the stored object, which the API
        // form of an attachment leaves out.
        j["confirmed"] = at.confirmed;
        j["deleted"] = at.deleted;
        j["object"] = object_json(at.object);
        atts.push_back(j);
      }
      const Account* owner = nullptr;
      for (const auto& [_, a] : accounts)
        if (a.id == m.owner) owner = &a;
      ms.push_back({{"id", id}, {"owner", owner ? owner->email : ""}, {"fields", m.fields},
                    {"number_of_chunks", m.chunks}, {"upload_status", m.upload_status}, {"discarded", m.discarded},
                    {"folder_id", m.folder_id ? json(*m.folder_id) : json(nullptr)}, {"chunks", chunks},
                    {"attachments", atts}, {"link_requests", m.link_requests},
                    {"completion_requests", m.completion_requests}});
    }
    json fs = json::array();
    for (const auto& [id, f] : folders) {
      const Account* owner = nullptr;
      for (const auto& [_, a] : accounts)
        if (a.id == f.owner) owner = &a;
      fs.push_back({{"id", id}, {"name", f.name}, {"owner", owner ? owner->email : ""}});
    }
    return {{"accounts", accs}, {"meetings", ms}, {"folders", fs}};
  }
};

// The TTL is copied into State so that the config route can change it under the lock without
// touching options_.
Service::Service(Options options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->access_ttl = options_.access_ttl_seconds;
}

Service::~Service() = default;

// Registers every route and stores the public base used to build links, so it belongs before the
// server starts listening. The handlers capture this and st by reference, so the Service must
// outlive the server's handling of requests.
void Service::install(httplib::Server& server, std::string public_base) {
  State& st = *state_;
  st.public_base = std::move(public_base);

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // An API route: logged for inspection, then scripted faults, then the route itself under the state lock.
  auto api = [this, &st](std::string name, Handler handler) -> Handler {
    return [this, &st, name = std::move(name), handler = std::move(handler)](const httplib::Request& req,
                                                                           httplib::Response& res) {
      // Header names are lower-cased for the log, and the address entries the library adds to the
      // header map are dropped, leaving the headers the client sent.
      json headers = json::object();
      for (const auto& [k, v] : req.headers) {
        std::string key = k;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
        headers[key] = v;
      }
      json query = json::object();
      for (const auto& [k, v] : req.params) query[k] = v;
      // Bodies over 4096 bytes are logged cut short, while body_size keeps the real length.
      json entry = {{"route", name}, {"method", req.method}, {"path", req.path}, {"query", query},
                    {"headers", headers}, {"body_size", req.body.size()},
                    {"body", req.body.size() <= kMaxLoggedBody ? req.body : req.body.substr(0, kMaxLoggedBody)}};
      // Refused before any fault: what the service refuses never reaches a route or a fault.
      if (options_.strict) {
        // A strict refusal is logged as "refused" with its status; the lock is taken only to
        // append, after the answer is written.
        if (auto refusal = request_refusal(route_kind(name), req)) {
          send_error(res, refusal->status, refusal->code, refusal->message);
          entry["outcome"] = "refused";
          entry["status"] = res.status;
          std::lock_guard lock(st.mutex);
          st.requests.push_back(entry);
          return;
        }
      }
      // Faults are picked by route name outside the state lock, so a delayed call does not hold up
      // other routes.
      FaultDecision decision = faults_.next(name);
      if (decision.fault) {
        const Fault& f = *decision.fault;
        // The delay applies before a drop, before an injected status, and before the real handler
        // when the fault has neither.
        if (f.delay.count() > 0) faults_.sleep(f.delay);
        // The drop is logged first, then the socket is shut, so the client gets no answer and the
        // handler never runs.
        if (f.drop) {
          entry["outcome"] = "dropped";
          {
            std::lock_guard lock(st.mutex);
            st.requests.push_back(entry);
          }
          cut_connection(req, res);
          return;
        }
        // An injected status replaces the route entirely and the handler never runs, so state is
        // untouched. body_size selects a generated filler body instead of the literal one.
        if (f.status) {
          res.status = *f.status;
          if (f.body_size) {
            send_filler(res, *f.body_size, f.announce_length, f.content_type);
          } else {
            res.set_content(f.body, f.content_type.c_str());
          }
          for (const auto& [k, v] : f.headers) res.set_header(k.c_str(), v);
          entry["outcome"] = "injected";
          entry["status"] = res.status;
          std::lock_guard lock(st.mutex);
          st.requests.push_back(entry);
          return;
        }
      }
      // With lose_answer the real handler runs and changes state, then the connection is cut: the
      // call takes effect but the client never learns its result.
      const bool lose_answer = decision.fault && decision.fault->lose_answer;
      {
        std::lock_guard lock(st.mutex);
        // refused must start false, because a handler sets it only when it refuses.
        st.refused = false;
        handler(req, res);
        // Errors that a handler sends through send_error directly, such as a 401 or 404, still
        // count as "answered"; only State::refuse marks a call "refused".
        entry["outcome"] = lose_answer ? "answer_lost" : st.refused ? "refused" : "answered";
        entry["status"] = res.status;
        st.requests.push_back(entry);
      }
      // The route has acted; its answer never leaves.
      if (lose_answer) cut_connection(req, res);
    };
  };

  // Admin and inspection routes: under the state lock, never faulted, never logged.
  auto admin = [&st](Handler handler) -> Handler {
    // Admin handlers hold the state lock for their whole run, so they see and change state
    // between, never during, API calls.
    return [&st, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(st.mutex);
      handler(req, res);
    };
  };

  // ---- sign-in and tokens ----

  server.Post("/auth/verify-otp", api("code", [this, &st](const httplib::Request& req, httplib::Response& res) {
    // A missing email or token reads as null and fails is_string, because operator[] on a
    // non-const object inserts null instead of throwing.
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["email"].is_string() || !(*body)["token"].is_string())
      return send_error(res, 400, "validation_error", "email and token are required");
    std::string email = (*body)["email"];
    std::string token = (*body)["token"];
    // A fixed code (demos) signs in any address, as often as wanted.
    if (!options_.fixed_otp.empty() && !email.empty() && secrets_equal(options_.fixed_otp, token))
      return send_json(res, 200, st.token_answer(st.ensure_account(email), true));
    // An empty stored code means it was never sent or was already used, and an empty token is
    // refused, so two empty strings never sign anyone in.
    auto it = st.accounts.find(email);
    if (it == st.accounts.end() || it->second.otp.empty() || token.empty() || !secrets_equal(it->second.otp, token))
      return send_error(res, 400, "invalid_otp", "Invalid or expired code");
    it->second.otp.clear();  // one time only
    send_json(res, 200, st.token_answer(it->second, true));
  }));

  server.Post("/auth/refresh-tokens", api("refresh", [&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["refreshToken"].is_string())
      return send_error(res, 400, "validation_error", "refreshToken is required");
    std::string token = (*body)["refreshToken"];
    // erase returns 1 only for the account that held the token, so each refresh token works once
    // and its answer carries a new pair.
    for (auto& [_, a] : st.accounts) {
      if (a.refresh_tokens.erase(token)) {  // rotation: the old token is spent
        return send_json(res, 200, st.token_answer(a, true));
      }
    }
    send_error(res, 401, "invalid_refresh_token", "Refresh token is invalid or expired");
  }));

  // Only the google and apple providers and only client=desktop are accepted. Pending entries are
  // keyed by state, so a second request with the same state replaces the first.
  server.Get(R"(/auth/oauth/([^/]+)/url)", api("provider", [&st](const httplib::Request& req, httplib::Response& res) {
    std::string provider = req.matches[1];
    if (provider != "google" && provider != "apple")
      return send_error(res, 400, "unsupported_provider", "Unsupported sign-in provider");
    std::string client = req.get_param_value("client");
    std::string challenge = req.get_param_value("code_challenge");
    std::string state = req.get_param_value("state");
    if (client != "desktop" || challenge.empty() || state.empty())
      return send_error(res, 400, "validation_error", "client, code_challenge and state are required");
    st.oauth_pending[state] = PendingOAuth{provider, challenge, state};
    send_json(res, 200,
              {{"url", st.public_base + "/__standin/oauth/authorize?provider=" + provider + "&state=" +
                           httplib::detail::encode_query_param(state)}});
  }));

  server.Post("/auth/oauth/exchange", api("exchange", [&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["provider"].is_string() || !(*body)["code"].is_string() || !(*body)["codeVerifier"].is_string())
      return send_error(res, 400, "validation_error", "provider, code and codeVerifier are required");
    auto it = st.oauth_codes.find((*body)["code"].get<std::string>());
    if (it == st.oauth_codes.end()) return send_error(res, 400, "invalid_grant", "Unknown or used code");
    // The code is copied out before erase, because the iterator's value is destroyed with the
    // entry.
    OAuthCode code = it->second;
    st.oauth_codes.erase(it);  // a code is spent by its first exchange, good or bad
    std::string verifier = (*body)["codeVerifier"];
    // PKCE S256: the stored challenge must equal the base64url of the verifier's SHA-256, and the
    // provider must match the one the URL was requested for.
    if (code.provider != (*body)["provider"].get<std::string>() ||
        !secrets_equal(base64url(sha256_raw(verifier)), code.challenge))
      return send_error(res, 400, "invalid_grant", "Code verifier does not match");
    Account* a = st.account_by_id(code.account_id);
    if (!a) return send_error(res, 400, "invalid_grant", "Account is gone");
    send_json(res, 200, st.token_answer(*a, true));
  }));

  // What the provider's page would do: approve (or deny) and send the browser back to the program.
  server.Get("/__standin/oauth/authorize", admin([&st](const httplib::Request& req, httplib::Response& res) {
    // The pending entry is consumed whether the sign-in is approved or denied, so each state can
    // be authorized only once.
    std::string state = req.get_param_value("state");
    auto it = st.oauth_pending.find(state);
    if (it == st.oauth_pending.end()) return send_error(res, 404, "not_found", "No sign-in is waiting for this state");
    PendingOAuth pending = it->second;
    st.oauth_pending.erase(it);
    std::string link;
    json answer = {{"state", state}};
    // An error parameter acts as a denial: the callback link carries the error and no code is
    // made.
    if (req.has_param("error")) {
      link = "hollarn://oauth/callback?state=" + httplib::detail::encode_query_param(state) +
             "&error=" + httplib::detail::encode_query_param(req.get_param_value("error"));
    } else {
      // Without an email parameter, the account is named after the provider, so each provider
      // keeps one default account.
      std::string email = req.has_param("email") ? req.get_param_value("email")
                                                 : pending.provider + ".user@example.test";
      Account& a = st.ensure_account(email);
      std::string code = random_token(24);
      st.oauth_codes[code] = OAuthCode{pending.provider, pending.challenge, a.id};
      link = "hollarn://oauth/callback?state=" + httplib::detail::encode_query_param(state) + "&code=" + code;
      answer["code"] = code;
      answer["email"] = email;
    }
    answer["link"] = link;
    // The 302 with a Location header sends a browser on to the callback link, and the JSON body
    // lets a test read the code without following it.
    res.set_header("Location", link);
    send_json(res, 302, answer);
  }));

  // ---- calendar ----

  server.Get("/integrations/calendar/events", api("calendar", [this, &st](const httplib::Request& req, httplib::Response& res) {
    // Authorises first, so a missing token answers 401 before the parameters are looked at. Empty
    // parameters are refused in both modes; strict mode also checks the provider name and the
    // date-times, and marks the call refused.
    Account* a = st.authorise(req, res);
    if (!a) return;
    if (req.get_param_value("provider").empty() || req.get_param_value("time_min").empty() ||
        req.get_param_value("time_max").empty())
      return send_error(res, 400, "validation_error", "provider, time_min and time_max are required");
    if (options_.strict)
      if (auto refusal = calendar_query_refusal(req)) return st.refuse(res, *refusal);
    send_json(res, 200, {{"events", a->calendar_events}});
  }));

  // ---- meetings ----

  server.Post("/meetings", api("meeting", [this, &st](const httplib::Request& req, httplib::Response& res) {
    Account* a = st.authorise(req, res);
    if (!a) return;
    auto body = json_body(req, res);
    if (!body) return;
    json& b = *body;  // not const: a missing key reads as null
    if (options_.strict)
      if (auto refusal = meeting_body_refusal(b)) return st.refuse(res, *refusal);
    // These looser checks run in both modes. In lenient mode they accept any string for source and
    // recorded_at, a meeting_length of 0 or above, and blank titles.
    if (!b.contains("number_of_chunks") || !is_nonneg_int(b["number_of_chunks"]) ||
        b["number_of_chunks"].get<std::uint64_t>() < 1 || b["number_of_chunks"].get<std::uint64_t>() > kMaxChunks)
      return send_error(res, 422, "validation_error", "number_of_chunks is invalid");
    if (!b.contains("meeting_length") || !is_nonneg_int(b["meeting_length"]))
      return send_error(res, 422, "validation_error", "meeting_length is invalid");
    if (!b["source"].is_string()) return send_error(res, 422, "validation_error", "source is invalid");
    if (!b["recorded_at"].is_string()) return send_error(res, 422, "validation_error", "recorded_at is invalid");
    if (b.contains("title") && !b["title"].is_string())
      return send_error(res, 422, "validation_error", "title is invalid");
    if (b.contains("user_notes") && !b["user_notes"].is_string())
      return send_error(res, 422, "validation_error", "user_notes is invalid");
    if (b.contains("calendar_event")) {
      // When set through the config route, reject_calendar_event refuses any calendar_event, even
      // in strict mode where the rules accepted it.
      if (st.reject_calendar_event)
        return send_error(res, 422, "validation_error", "calendar_event is not supported");
      if (!b["calendar_event"].is_object())
        return send_error(res, 422, "validation_error", "calendar_event is invalid");
    }
    Meeting m;
    m.id = random_uuid();
    m.owner = a->id;
    m.fields = b;
    // The count was bounded to 1..10000 above, so the conversion cannot lose value.
    m.chunks = b["number_of_chunks"].get<std::size_t>();
    json links = json::array();
    // A token is made for every chunk, but indices in withhold_links are left out of the answer.
    // With 3 chunks and withhold_links [1], the answer lists chunks 0 and 2, while chunk 1's
    // working link stays unknown until links are re-requested.
    for (std::size_t i = 0; i < m.chunks; ++i) {
      std::string url = st.new_chunk_link(m, i);
      if (!st.withhold_links.count(i)) links.push_back({{"chunk_index", i}, {"upload_url", url}});
    }
    // The id is taken before m is moved into the map.
    std::string id = m.id;
    st.meetings.emplace(id, std::move(m));
    send_json(res, 201, {{"meeting_id", id}, {"upload_urls", links}});
  }));

  server.Post(R"(/meetings/([^/]+)/re-request-upload-urls)",
              api("links", [&st](const httplib::Request& req, httplib::Response& res) {
                Account* a = st.authorise(req, res);
                if (!a) return;
                Meeting* m = st.owned_meeting(*a, req.matches[1], res);
                if (!m) return;
                // A discarded meeting is refused before its body is even parsed.
                if (m->discarded) return send_error(res, 409, "audio_discarded", "The meeting's audio was discarded");
                auto body = json_body(req, res);
                if (!body) return;
                const json& indices = (*body)["chunk_indices"];
                if (!indices.is_array() || indices.empty())
                  return send_error(res, 422, "validation_error", "chunk_indices must be a non-empty array");
                // Every index is validated before any link is made, so one bad index leaves all
                // old links valid. With 4 chunks, index 4 fails.
                for (const auto& i : indices)
                  if (!is_nonneg_int(i) || i.get<std::uint64_t>() >= m->chunks)
                    return send_error(res, 422, "validation_error", "chunk_indices holds an invalid index");
                // Counted only when the request is accepted.
                ++m->link_requests;
                json links = json::array();
                for (const auto& i : indices) {
                  std::size_t index = i.get<std::size_t>();
                  // Each new link replaces the chunk's token and invalidates links given earlier.
                  // A duplicate index yields two links, and only the later one works.
                  links.push_back({{"chunk_index", index}, {"upload_url", st.new_chunk_link(*m, index)}});
                }
                send_json(res, 200, {{"meeting_id", m->id}, {"upload_urls", links}});
              }));

  server.Put(R"(/meetings/([^/]+)/upload-status)",
             api("completion", [&st](const httplib::Request& req, httplib::Response& res) {
               Account* a = st.authorise(req, res);
               if (!a) return;
               Meeting* m = st.owned_meeting(*a, req.matches[1], res);
               if (!m) return;
               auto body = json_body(req, res);
               if (!body) return;
               // Comparing with a string literal is simply false for a missing or non-string
               // value.
               if ((*body)["upload_status"] != "completed")
                 return send_error(res, 422, "validation_error", "upload_status must be \"completed\"");
               // Counted once the body is valid, before the discard and state checks, so refused
               // completions are counted too.
               ++m->completion_requests;
               if (m->discarded) return send_error(res, 409, "audio_discarded", "The meeting's audio was discarded");
               // A completion after a successful one gets 409 run_in_flight, so repeating the call
               // never succeeds twice.
               if (m->upload_status == "completed")
                 return send_error(res, 409, "run_in_flight", "The meeting is already being processed");
               json missing = json::array();
               // Every index without a stored object is listed: 3 chunks with only chunk 1 stored
               // report [0, 2].
               for (std::size_t i = 0; i < m->chunks; ++i) {
                 auto it = m->chunk_objects.find(i);
                 if (it == m->chunk_objects.end() || !it->second.stored) missing.push_back(i);
               }
               if (!missing.empty())
                 return send_error(res, 409, "chunk_missing", "Some chunks have not been uploaded",
                                   {{"chunk_indices", missing}});
               m->upload_status = "completed";
               send_json(res, 200, {{"meeting_id", m->id}, {"upload_status", "completed"}});
             }));

  server.Post(R"(/meetings/([^/]+)/attachments)",
              api("attachment", [&st](const httplib::Request& req, httplib::Response& res) {
                Account* a = st.authorise(req, res);
                if (!a) return;
                Meeting* m = st.owned_meeting(*a, req.matches[1], res);
                if (!m) return;
                auto body = json_body(req, res);
                if (!body) return;
                json& b = *body;  // not const: a missing key reads as null
                if (!b["file_name"].is_string() || b["file_name"].get<std::string>().empty() ||
                    !b["content_type"].is_string() || !b.contains("size_bytes") || !is_nonneg_int(b["size_bytes"]))
                  return send_error(res, 422, "validation_error", "file_name, content_type and size_bytes are required");
                // size_bytes is only the declared size; the storage route records whatever is
                // actually uploaded.
                if (b["size_bytes"].get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxAttachmentBytes))
                  return send_error(res, 413, "too_large", "The attachment is too large");
                Attachment at;
                at.id = random_uuid();
                at.file_name = b["file_name"];
                at.content_type = b["content_type"];
                at.size_bytes = b["size_bytes"];
                at.upload_token = random_token(24);
                // The token maps back to this meeting and attachment id for the storage route.
                st.storage[at.upload_token] = StorageTarget{m->id, std::nullopt, at.id};
                // The answer is built before at is moved into the meeting; a new attachment
                // reports status "pending".
                json answer = {{"attachment", st.attachment_json(at)}, {"upload_url", st.link(at.upload_token)}};
                m->attachments.push_back(std::move(at));
                send_json(res, 201, answer);
              }));

  server.Post(R"(/meetings/([^/]+)/attachments/([^/]+)/complete)",
              api("confirm", [&st](const httplib::Request& req, httplib::Response& res) {
                Account* a = st.authorise(req, res);
                if (!a) return;
                Meeting* m = st.owned_meeting(*a, req.matches[1], res);
                if (!m) return;
                Attachment* at = st.live_attachment(*m, req.matches[2], res);
                if (!at) return;
                // Confirmation needs a storage PUT to have stored the file first. Confirming again
                // just repeats the answer.
                if (!at->object.stored) return send_error(res, 409, "not_uploaded", "The file has not been uploaded");
                at->confirmed = true;
                send_json(res, 200, {{"attachment", st.attachment_json(*at)}});
              }));

  server.Delete(R"(/meetings/([^/]+)/attachments/([^/]+))",
                api("delete", [&st](const httplib::Request& req, httplib::Response& res) {
                  Account* a = st.authorise(req, res);
                  if (!a) return;
                  Meeting* m = st.owned_meeting(*a, req.matches[1], res);
                  if (!m) return;
                  Attachment* at = st.live_attachment(*m, req.matches[2], res);
                  if (!at) return;
                  // The attachment is marked deleted rather than erased, and its token is
                  // forgotten, so later uploads to its link get 403. The answer is 204 with no
                  // body.
                  at->deleted = true;
                  st.storage.erase(at->upload_token);
                  res.status = 204;
                }));

  server.Put(R"(/meetings/([^/]+))", api("folder", [&st](const httplib::Request& req, httplib::Response& res) {
    Account* a = st.authorise(req, res);
    if (!a) return;
    Meeting* m = st.owned_meeting(*a, req.matches[1], res);
    if (!m) return;
    auto body = json_body(req, res);
    if (!body) return;
    // The key must be present: an absent folder_id is refused, while an explicit null detaches the
    // meeting from its folder.
    if (!body->contains("folder_id")) return send_error(res, 422, "validation_error", "folder_id is required");
    const json& f = (*body)["folder_id"];
    if (f.is_null()) {
      m->folder_id.reset();
    } else {
      if (!f.is_string()) return send_error(res, 422, "validation_error", "folder_id is invalid");
      auto it = st.folders.find(f.get<std::string>());
      // A folder that exists but belongs to another account answers the same 404.
      if (it == st.folders.end() || it->second.owner != a->id)
        return send_error(res, 404, "folder_not_found", "Folder not found");
      m->folder_id = f.get<std::string>();
    }
    send_json(res, 200, {{"meeting_id", m->id}, {"folder_id", m->folder_id ? json(*m->folder_id) : json(nullptr)}});
  }));

  // ---- storage links ----

  server.Put(R"(/storage/([A-Za-z0-9_-]+))", api("storage", [&st](const httplib::Request& req, httplib::Response& res) {
    // No bearer token is checked here; a known token in the path is the whole authorisation.
    auto it = st.storage.find(req.matches[1]);
    if (it == st.storage.end()) return send_error(res, 403, "invalid_link", "Unknown or expired upload link");
    StorageTarget target = it->second;
    auto mit = st.meetings.find(target.meeting_id);
    // Tokens of a meeting erased through the admin route remain in storage and are refused here.
    if (mit == st.meetings.end()) return send_error(res, 403, "invalid_link", "Unknown or expired upload link");
    Meeting& m = mit->second;
    StoredObject* object = nullptr;
    if (target.chunk) {
      // Only a chunk's newest link is good.
      if (m.chunk_tokens[*target.chunk] != req.matches[1].str())
        return send_error(res, 403, "invalid_link", "Unknown or expired upload link");
      // operator[] creates the chunk's record on its first upload.
      object = &m.chunk_objects[*target.chunk];
    } else {
      // A deleted attachment's token has already been removed from storage, so lookups here reach
      // only live ones.
      for (auto& at : m.attachments)
        if (at.id == *target.attachment) object = &at.object;
      if (!object) return send_error(res, 403, "invalid_link", "Unknown or expired upload link");
    }
    // The body is hashed and measured but not kept; each upload overwrites the previous record.
    object->stored = true;
    object->sha256 = sha256_hex(req.body);
    object->size = req.body.size();
    // The Content-Type is stored as sent, parameters included.
    object->content_type = req.get_header_value("Content-Type");
    ++object->puts;
    res.status = 200;
  }));

  // ---- update downloads (read from the folder at each call, so a test may fill it any time) ----

  if (!options_.downloads.empty()) {
    const std::string folder = options_.downloads;
    // A name that is empty, starts with '.' or contains '/' is refused before any file is opened,
    // so only plain names inside the folder are read.
    auto serve = [folder](const std::string& name, const char* type, httplib::Response& res) {
      // Plain names only: nothing outside the folder.
      if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) {
        send_error(res, 404, "not_found", "No such file");
        return;
      }
      std::ifstream in(folder + "/" + name, std::ios::binary);
      if (!in) {
        send_error(res, 404, "not_found", "No such file");
        return;
      }
      // The whole file is read into memory for each request.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.status = 200;
      res.set_content(bytes, type);
    };
    // Registered through api(), so downloads are logged and can be faulted, while the rules give
    // the manifest and download names no checks.
    server.Get("/downloads/linux/latest.json", api("manifest", [serve](const httplib::Request&, httplib::Response& res) {
      serve("latest.json", "application/json", res);
    }));
    server.Get(R"(/downloads/linux/([A-Za-z0-9._-]+))",
               api("download", [serve](const httplib::Request& req, httplib::Response& res) {
                 serve(req.matches[1], "application/octet-stream", res);
               }));
  }

  // ---- admin ----

  server.Post("/__standin/accounts", admin([this, &st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["email"].is_string()) return send_error(res, 400, "validation_error", "email is required");
    Account& a = st.ensure_account((*body)["email"]);
    if ((*body)["code"].is_string())
      a.otp = (*body)["code"];
    else
      a.otp = options_.fixed_otp.empty() ? random_digits(6) : options_.fixed_otp;
    send_json(res, 200, {{"email", a.email}, {"code", a.otp}, {"user", st.user_json(a)}});
  }));

  // A code cleared by use reads as absent and answers 404.
  server.Get("/__standin/otp", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto it = st.accounts.find(req.get_param_value("email"));
    if (it == st.accounts.end() || it->second.otp.empty()) return send_error(res, 404, "not_found", "No code");
    send_json(res, 200, {{"email", it->first}, {"code", it->second.otp}});
  }));

  // Issues a pair without sign-in, always in the flat shape whatever token_shape is set to.
  server.Post("/__standin/tokens", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["email"].is_string()) return send_error(res, 400, "validation_error", "email is required");
    Account& a = st.ensure_account((*body)["email"]);
    std::string access = st.access_token(a);
    std::string refresh = random_token(32);
    a.refresh_tokens.insert(refresh);
    send_json(res, 200, {{"access", access}, {"refresh", refresh}, {"user", st.user_json(a)}});
  }));

  // Spends every refresh token of the account. Access tokens already issued keep working until
  // their exp, since authorise checks only the signature and the expiry.
  server.Post("/__standin/accounts/revoke", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    auto it = st.accounts.find((*body)["email"].is_string() ? (*body)["email"].get<std::string>() : "");
    if (it == st.accounts.end()) return send_error(res, 404, "not_found", "No such account");
    it->second.refresh_tokens.clear();
    send_json(res, 200, json::object());
  }));

  // Each setting is applied as soon as it validates, so a later invalid field leaves the earlier
  // ones changed. The answer reports all settings after the change.
  server.Post("/__standin/config", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    json& b = *body;  // not const: a missing key reads as null
    if (b.contains("access_ttl_seconds")) {
      if (!b["access_ttl_seconds"].is_number_integer()) return send_error(res, 400, "validation_error", "access_ttl_seconds");
      st.access_ttl = b["access_ttl_seconds"];
    }
    if (b.contains("token_shape")) {
      if (b["token_shape"] != "nested" && b["token_shape"] != "camel" && b["token_shape"] != "flat")
        return send_error(res, 400, "validation_error", "token_shape is nested, camel or flat");
      st.token_shape = b["token_shape"];
    }
    if (b.contains("reject_calendar_event")) {
      if (!b["reject_calendar_event"].is_boolean()) return send_error(res, 400, "validation_error", "reject_calendar_event");
      st.reject_calendar_event = b["reject_calendar_event"];
    }
    if (b.contains("withhold_links")) {
      if (!b["withhold_links"].is_array()) return send_error(res, 400, "validation_error", "withhold_links");
      // The list is replaced rather than merged, and entries that are not non-negative integers
      // are dropped without an error.
      st.withhold_links.clear();
      for (const auto& i : b["withhold_links"])
        if (is_nonneg_int(i)) st.withhold_links.insert(i.get<std::size_t>());
    }
    json withheld = json::array();
    for (auto i : st.withhold_links) withheld.push_back(i);
    send_json(res, 200, {{"access_ttl_seconds", st.access_ttl}, {"token_shape", st.token_shape},
                         {"reject_calendar_event", st.reject_calendar_event}, {"withhold_links", withheld}});
  }));

  // Replaces the account's whole event list, creating the account if needed.
  server.Post("/__standin/calendar", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["email"].is_string() || !(*body)["events"].is_array())
      return send_error(res, 400, "validation_error", "email and events are required");
    st.ensure_account((*body)["email"]).calendar_events = (*body)["events"];
    send_json(res, 200, json::object());
  }));

  server.Post("/__standin/folders", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    if (!(*body)["email"].is_string()) return send_error(res, 400, "validation_error", "email is required");
    Account& a = st.ensure_account((*body)["email"]);
    Folder f;
    // A given id is used as is and overwrites any folder with that id, even one of another
    // account.
    f.id = (*body)["id"].is_string() ? (*body)["id"].get<std::string>() : random_uuid();
    f.name = (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "Folder";
    f.owner = a.id;
    st.folders[f.id] = f;
    send_json(res, 200, {{"id", f.id}, {"name", f.name}});
  }));

  // Sets only the flag; the chunk records stay, but link and completion routes refuse the meeting
  // with 409.
  server.Post(R"(/__standin/meetings/([^/]+)/discard)", admin([&st](const httplib::Request& req, httplib::Response& res) {
    auto it = st.meetings.find(req.matches[1]);
    if (it == st.meetings.end()) return send_error(res, 404, "not_found", "Meeting not found");
    it->second.discarded = true;
    send_json(res, 200, json::object());
  }));

  // Erasing the record makes the chunk count as missing at completion. Its token is untouched, so
  // the old link can upload it again.
  server.Post(R"(/__standin/meetings/([^/]+)/drop-chunk)",
              admin([&st](const httplib::Request& req, httplib::Response& res) {
                auto it = st.meetings.find(req.matches[1]);
                if (it == st.meetings.end()) return send_error(res, 404, "not_found", "Meeting not found");
                auto body = json_body(req, res);
                if (!body) return;
                if (!is_nonneg_int((*body)["chunk_index"]))
                  return send_error(res, 400, "validation_error", "chunk_index is required");
                it->second.chunk_objects.erase((*body)["chunk_index"].get<std::size_t>());
                send_json(res, 200, json::object());
              }));

  server.Delete(R"(/__standin/meetings/([^/]+))", admin([&st](const httplib::Request& req, httplib::Response& res) {
    // Erases the meeting. Its tokens stay in storage, but the storage route refuses them because
    // the meeting lookup fails.
    if (!st.meetings.erase(req.matches[1])) return send_error(res, 404, "not_found", "Meeting not found");
    send_json(res, 200, json::object());
  }));

  server.Get("/__standin/state", admin([&st](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, st.describe());
  }));

  // Returns the whole log as a JSON array, oldest entry first.
  server.Get("/__standin/requests", admin([&st](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, st.requests);
  }));

  server.Delete("/__standin/requests", admin([&st](const httplib::Request&, httplib::Response& res) {
    st.requests = json::array();
    send_json(res, 200, json::object());
  }));

  // Faults have their own lock.
  server.Post("/__standin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    json given = json::parse(req.body, nullptr, false);
    std::vector<json> asked;
    if (given.is_array())
      asked.assign(given.begin(), given.end());
    else
      asked.push_back(given);
    std::vector<Fault> parsed;
    for (const auto& s : asked) {
      Fault f;
      if (auto problem = Faults::parse(s, f)) return send_error(res, 400, "invalid_fault", *problem);
      parsed.push_back(std::move(f));
    }
    for (auto& f : parsed) faults_.add(std::move(f));
    send_json(res, 200, faults_.describe());
  });

  server.Post("/__standin/faults/random", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    json& b = *body;  // not const: a missing key reads as null
    // seed must be an integer and probability must lie in 0..1. routes and statuses are optional
    // filters whose invalid entries are dropped, including statuses outside 100..599, and
    // drop_share defaults to 0.
    if (!b["seed"].is_number_integer() || !b["probability"].is_number() || b["probability"].get<double>() < 0 ||
        b["probability"].get<double>() > 1)
      return send_error(res, 400, "invalid_fault", "seed (integer) and probability (0..1) are required");
    std::set<std::string> routes;
    if (b["routes"].is_array())
      for (const auto& r : b["routes"])
        if (r.is_string()) routes.insert(r.get<std::string>());
    std::vector<int> statuses;
    if (b["statuses"].is_array())
      for (const auto& s : b["statuses"])
        if (s.is_number_integer() && s.get<int>() >= 100 && s.get<int>() <= 599) statuses.push_back(s);
    double drop_share = b["drop_share"].is_number() ? b["drop_share"].get<double>() : 0.0;
    faults_.set_random(b["seed"].get<std::uint64_t>(), b["probability"], std::move(routes), std::move(statuses),
                       drop_share);
    send_json(res, 200, faults_.describe());
  });

  // Hands the release to the fault list and answers with its description afterwards.
  server.Post("/__standin/faults/release", [this](const httplib::Request&, httplib::Response& res) {
    faults_.release();
    send_json(res, 200, faults_.describe());
  });

  server.Get("/__standin/faults", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, faults_.describe());
  });

  // Removes all faults and answers with the now-empty description.
  server.Delete("/__standin/faults", [this](const httplib::Request&, httplib::Response& res) {
    faults_.clear();
    send_json(res, 200, faults_.describe());
  });
}

}  // namespace standin
