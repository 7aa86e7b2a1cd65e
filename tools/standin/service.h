// The stand-in's in-memory service: accounts and one-time codes, rotating refresh tokens,
// short-lived HS256 access tokens, the sign-in provider round trip, calendar events, meetings
// with their storage links, attachments and folders; plus the admin and inspection routes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "faults.h"

namespace httplib {
class Server;
}

namespace standin {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string fixed_otp;          // when set, every account's one-time code
  long access_ttl_seconds = 900;  // lifetime of an access token
  std::string downloads;          // when set, the folder the update routes serve
  bool strict = true;             // refuse what the service refuses (rules.h); false: accept loosely
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  // Registers every route; public_base is "https://host:port", the base of the links handed out.
  void install(httplib::Server& server, std::string public_base);
  Faults& faults() { return faults_; }

  struct State;

 private:
  Options options_;
  Faults faults_;
  std::unique_ptr<State> state_;
};

}  // namespace standin
