/*
 * Starts the headless program as a child process whose XDG folders all lie under a test root, and
 * reads its JSON output lines. wait_for gives up once no line arrives within the quiet time, while
 * wait_within keeps polling until a fixed deadline; wait_ready and answer are wait_for with a set
 * predicate. answer_line_in instead rereads a whole sink file for the line answering one id.
 */
#include "support/headless_client.h"

#include <fstream>
#include <thread>

namespace zelqo::test {

std::optional<std::string> answer_line_in(std::FILE* sink, int id) {
  // The match is on the raw text, so the line must begin exactly with this prefix: for id 7 that
  // is {"id":7, with id as the first key and no spaces.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    // Opening the sink anew through /proc each pass reads it from the start, so earlier lines are
    // searched again every 10 ms for up to 10 seconds.
    std::ifstream in("/proc/self/fd/" + std::to_string(fileno(sink)));
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

std::map<std::string, std::string> headless_env(const std::filesystem::path& root,
                                                const std::map<std::string, std::string>& extra) {
  // Every XDG folder: the program writes the scheme's handler into the config folder's
  // mimeapps.list, which must never be the developer's own.
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", (root / "data").string()},
                                         {"XDG_CONFIG_HOME", (root / "config").string()},
                                         {"XDG_CACHE_HOME", (root / "cache").string()},
                                         {"XDG_STATE_HOME", (root / "state").string()},
                                         {"XDG_RUNTIME_DIR", root.string()}};
  // Entries in extra override the defaults, so a given XDG_RUNTIME_DIR replaces the root.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

namespace {

std::vector<std::string> headless_argv(const std::vector<std::string>& args, const std::filesystem::path& program) {
  // An empty program path falls back to the built zelqo-headless binary; the args follow it.
  std::vector<std::string> argv{program.empty() ? build_path("zelqo-headless") : program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

HeadlessClient::HeadlessClient(const std::filesystem::path& root, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env,
                               const std::filesystem::path& program)
    : Child(headless_argv(args, program), headless_env(root, extra_env)) {}

std::optional<HeadlessClient::Json> HeadlessClient::wait_for(const Predicate& pred, std::chrono::milliseconds quiet) {
  // A read that times out after the quiet time ends the wait; unparsable or unmatched lines are
  // skipped.
  while (auto line = read_line(quiet)) {
    auto j = Json::parse(*line, nullptr, false);
    if (!j.is_discarded() && pred(j)) return j;
  }
  return std::nullopt;
}

std::optional<HeadlessClient::Json> HeadlessClient::wait_within(const Predicate& pred, std::chrono::milliseconds limit,
                                                                std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = read_line(poll);
    // A poll that times out only loops back, so the wait lasts until the whole limit has passed.
    if (!line) continue;
    auto j = Json::parse(*line, nullptr, false);
    if (!j.is_discarded() && pred(j)) return j;
  }
  return std::nullopt;
}

bool HeadlessClient::wait_ready(std::chrono::milliseconds quiet) {
  return wait_for([](const Json& j) { return j.contains("ready"); }, quiet).has_value();
}

std::optional<HeadlessClient::Json> HeadlessClient::answer(int id, std::chrono::milliseconds quiet) {
  return wait_for([id](const Json& j) { return j.contains("id") && j["id"] == id; }, quiet);
}

}  // namespace zelqo::test
