// Scripted failures of the stand-in's API routes: for the next N calls of a route, a status and
// body, a delay, or a dropped connection; and a seeded random-failure mode.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

struct Fault {
  std::string route;                 // a route name, or "*" for every API route
  int remaining = 1;
  std::optional<int> status;         // answer this status instead of the route's own answer
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};  // wait before answering (or before the route runs)
  bool drop = false;                   // close the connection without any answer
  bool lose_answer = false;            // the route runs, then the connection closes before its answer
  // With a status: a body of this many bytes (spaces, made as it is sent) instead of `body`,
  // with its Content-Length, or chunked without one.
  std::optional<std::uint64_t> body_size;
  bool announce_length = true;
};

// What to do with one call: nothing, or the fault that applies.
struct FaultDecision {
  std::optional<Fault> fault;
};

class Faults {
 public:
  // Parses a fault from the admin route's JSON; an error text when it does not fit.
  static std::optional<std::string> parse(const nlohmann::json& given, Fault& out);

  void add(Fault fault);
  // seed, probability in [0, 1], routes (empty = all), statuses to pick from, share of drops.
  void set_random(std::uint64_t seed, double probability, std::set<std::string> routes, std::vector<int> statuses,
                  double drop_share);
  void clear();
  nlohmann::json describe() const;

  // Takes the fault for this call of route, if any (scripted faults first, in the order added).
  FaultDecision next(const std::string& route);

  // Waits for d, or less when the server is stopping or release() comes first.
  void sleep(std::chrono::milliseconds d);
  // Every delay running now ends at once.
  void release();
  void stop();

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::deque<Fault> scripted_;
  bool random_on_ = false;
  double random_probability_ = 0;
  double random_drop_share_ = 0;
  std::set<std::string> random_routes_;
  std::vector<int> random_statuses_;
  std::mt19937_64 rng_;
  std::uint64_t random_failures_ = 0;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;
  int held_ = 0;  // delays running now
  std::condition_variable stop_cv_;
};

}  // namespace standin
