// The window a kill can sign the person out in: from the service's answer to a token refresh to
// the new refresh token stored. Old form: the store is reached (connection, session, collection)
// after the answer, then written; new form: the entry is opened before the request, so only the
// write is left. Both run the refresh's own sequence in a fresh process each time (load, the
// request's time, answer parsed, token stored) on the same Secret Service, side by side.
// Run it inside scripts/with-keyring.
#include <nlohmann/json.hpp>

#include "auth/tokens.h"
#include "bench/measure.h"
#include "platform/linux/secret/libsecret_store.h"

namespace {

namespace platform = zelqo_desktop_lib::platform;

constexpr const char* kService = "ai.hollarn.desktop.bench";
constexpr const char* kAccount = "refresh_token";
constexpr const char* kAnswer = R"({"tokens":{"access":"a.b.c","refresh":"rt-0123456789abcdef0123456789abcdef"}})";

// One refresh's credential-store part; prints the window in milliseconds.
int child(bool prepared) {
  platform::secret_service::LibsecretStore store;
  std::unique_ptr<platform::SecretEntry> entry;
  if (prepared) {
    auto e = store.open_entry(kService, kAccount);
    if (!e) return 1;
    entry = std::move(*e);
    if (!entry->load()) return 1;
  } else if (!store.load(kService, kAccount)) {
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the request
  const double answered = bench::now_seconds();
  auto pair = zelqo_desktop_lib::auth::extract_tokens(nlohmann::json::parse(kAnswer));
  if (!pair) return 1;
  const bool saved = prepared ? entry->save(pair->refresh).ok() : store.save(kService, kAccount, pair->refresh).ok();
  const double stored = bench::now_seconds();
  if (!saved) return 1;
  std::printf("%.6f\n", (stored - answered) * 1000);
  return 0;
}

std::optional<double> sample(const char* self, bool prepared) {
  bench::Child c({self, "--child", prepared ? "new" : "old"});
  if (!c.ok()) return std::nullopt;
  c.close_stdin();
  auto line = c.read_line(30);
  if (c.wait() != 0 || !line) return std::nullopt;
  return std::atof(line->c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--child")) return child(!std::strcmp(argv[i + 1], "new"));
  const int per_round = static_cast<int>(bench::option(argc, argv, "--refreshes", 20));
  {
    platform::secret_service::LibsecretStore store;
    if (!store.save(kService, kAccount, "rt-seed")) {
      std::fprintf(stderr, "no Secret Service: run it inside scripts/with-keyring\n");
      return 1;
    }
  }
  std::vector<double> old_ms, new_ms, ratio;
  for (int r = 0; r < bench::rounds(argc, argv); ++r) {
    std::vector<double> o, n;
    for (int i = 0; i < per_round; ++i) {
      auto a = sample(argv[0], false);
      auto b = sample(argv[0], true);
      if (!a || !b) {
        std::fprintf(stderr, "a refresh's store failed\n");
        return 1;
      }
      o.push_back(*a);
      n.push_back(*b);
    }
    const auto so = bench::stats_of(o), sn = bench::stats_of(n);
    old_ms.push_back(so.median);
    new_ms.push_back(sn.median);
    ratio.push_back(sn.median / so.median);
    std::printf("round %d: answer to stored token, reached after the answer %s ms, opened before %s ms\n", r + 1,
                bench::show(so, 2).c_str(), bench::show(sn, 2).c_str());
  }
  std::printf("answer to stored refresh token, ms (median of %d refreshes per round)\n", per_round);
  bench::ratio_row("store reached after the answer (ms)", old_ms);
  bench::ratio_row("entry opened before the request (ms)", new_ms);
  bench::ratio_row("opened before / reached after", ratio);
  return 0;
}
