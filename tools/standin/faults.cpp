#include "faults.h"

namespace standin {

// Fields are checked one by one and the first error text is returned; fields read before that
// error are already written, so out may be left partly filled.
std::optional<std::string> Faults::parse(const nlohmann::json& given, Fault& out) {
  if (!given.is_object()) return "a fault is a JSON object";
  if (!given.contains("route") || !given["route"].is_string()) return "\"route\" must be a string";
  out.route = given["route"];
  if (given.contains("count")) {
    if (!given["count"].is_number_integer() || given["count"].get<int>() < 1) return "\"count\" must be a positive integer";
    out.remaining = given["count"];
  }
  // A null status counts as absent.
  if (given.contains("status") && !given["status"].is_null()) {
    if (!given["status"].is_number_integer()) return "\"status\" must be an integer";
    int s = given["status"];
    if (s < 100 || s > 599) return "\"status\" must be 100..599";
    out.status = s;
  }
  if (given.contains("body")) {
    const auto& b = given["body"];
    if (b.is_string()) {
      out.body = b.get<std::string>();
      out.content_type = "text/plain";
    } else {
      out.body = b.dump();
    }
  }
  if (given.contains("content_type")) {
    if (!given["content_type"].is_string()) return "\"content_type\" must be a string";
    out.content_type = given["content_type"];
  }
  if (given.contains("headers")) {
    if (!given["headers"].is_object()) return "\"headers\" must be an object";
    for (auto& [k, v] : given["headers"].items()) {
      if (!v.is_string()) return "header values must be strings";
      out.headers[k] = v.get<std::string>();
    }
  }
  if (given.contains("delay_ms")) {
    if (!given["delay_ms"].is_number_integer() || given["delay_ms"].get<long long>() < 0)
      return "\"delay_ms\" must be a non-negative integer";
    out.delay = std::chrono::milliseconds(given["delay_ms"].get<long long>());
  }
  if (given.contains("drop")) {
    if (!given["drop"].is_boolean()) return "\"drop\" must be a boolean";
    out.drop = given["drop"];
  }
  if (given.contains("lose_answer")) {
    if (!given["lose_answer"].is_boolean()) return "\"lose_answer\" must be a boolean";
    out.lose_answer = given["lose_answer"];
  }
  if (given.contains("body_size")) {
    if (!given["body_size"].is_number_unsigned()) return "\"body_size\" must be a non-negative integer";
    out.body_size = given["body_size"].get<std::uint64_t>();
  }
  if (given.contains("announce_length")) {
    if (!given["announce_length"].is_boolean()) return "\"announce_length\" must be a boolean";
    out.announce_length = given["announce_length"];
  }
  // Cross-field checks run only after every field is read; {"route":"x","count":2} alone fails the
  // last one because it changes nothing about the answer.
  if (out.body_size && !out.status) return "\"body_size\" goes with a \"status\"";
  if (out.lose_answer && (out.status || out.drop)) return "\"lose_answer\" runs the route: no \"status\" or \"drop\" with it";
  if (!out.status && !out.drop && !out.lose_answer && out.delay.count() == 0)
    return "a fault needs \"status\", \"drop\", \"lose_answer\" or \"delay_ms\"";
  return std::nullopt;
}

void Faults::add(Fault fault) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(fault));
}

void Faults::set_random(std::uint64_t seed, double probability, std::set<std::string> routes, std::vector<int> statuses,
                        double drop_share) {
  std::lock_guard lock(mutex_);
  random_on_ = probability > 0;
  random_probability_ = probability;
  random_routes_ = std::move(routes);
  // An empty list falls back to 503, so next always has a status to pick and its range 0..size-1
  // never wraps.
  random_statuses_ = statuses.empty() ? std::vector<int>{503} : std::move(statuses);
  random_drop_share_ = drop_share;
  // Reseeding makes one seed give the same failures for the same sequence of calls.
  rng_.seed(seed);
  random_failures_ = 0;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  scripted_.clear();
  // Only the random mode is switched off; its settings and failure count stay.
  random_on_ = false;
}

nlohmann::json Faults::describe() const {
  std::lock_guard lock(mutex_);
  nlohmann::json scripted = nlohmann::json::array();
  for (const auto& f : scripted_) {
    nlohmann::json j = {{"route", f.route}, {"remaining", f.remaining}, {"delay_ms", f.delay.count()}, {"drop", f.drop},
                           {"lose_answer", f.lose_answer}};
    j["status"] = f.status ? nlohmann::json(*f.status) : nlohmann::json(nullptr);
    if (f.body_size) j["body_size"] = *f.body_size;
    scripted.push_back(j);
  }
  nlohmann::json random = {{"on", random_on_}, {"probability", random_probability_},
                           {"failures", random_failures_}};
  return {{"scripted", scripted}, {"random", random}, {"held", held_}};
}

FaultDecision Faults::next(const std::string& route) {
  std::lock_guard lock(mutex_);
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (it->route != route && it->route != "*") continue;
    // The fault is copied before its count drops, so the returned fault keeps its earlier
    // remaining value. With count 2, the first call leaves 1, and the second reaches 0 and erases
    // the entry. Returning right after the erase means the invalidated iterator is never used
    // again.
    Fault f = *it;
    if (--it->remaining <= 0) scripted_.erase(it);
    return {f};
  }
  if (random_on_ && (random_routes_.empty() || random_routes_.count(route))) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Each call makes two draws: the first decides whether to fail, the second whether that
    // failure is a drop. With probability 0.2 and drop_share 0.5, about one call in ten is
    // dropped.
    if (unit(rng_) < random_probability_) {
      ++random_failures_;
      Fault f;
      f.route = route;
      if (unit(rng_) < random_drop_share_) {
        f.drop = true;
      } else {
        std::uniform_int_distribution<std::size_t> pick(0, random_statuses_.size() - 1);
        f.status = random_statuses_[pick(rng_)];
        f.body = nlohmann::json{{"error", {{"code", "injected"}, {"message", "injected failure"}}}}.dump();
      }
      return {f};
    }
  }
  return {};
}

void Faults::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // Takes a snapshot of the release counter, so only a release() after this point ends the wait
  // early. Once stop() has run, every wait returns at once.
  const std::uint64_t releases = releases_;
  ++held_;
  stop_cv_.wait_for(lock, d, [&] { return stopping_ || releases_ != releases; });
  --held_;
}

void Faults::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  stop_cv_.notify_all();
}

void Faults::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

}  // namespace standin
