// The signed-update facility: one endpoint and one public key fixed at build time. A check reads
// the update manifest and offers an update when its version for this platform is greater than
// the running one (semantic-version order; never a downgrade). Download and install: the file
// the manifest names is downloaded beside the installed copy, its minisign signature is checked
// before anything else is done with it, it is unpacked into the staging folder, the new copy's
// installer step is started and the process is asked to end with 0.
//
// The manifest (JSON):
//   {"version": "0.2.17", "notes": "text or null", "pub_date": "RFC 3339 (optional)",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz", "signature": "the .minisig file's text"}}}
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/updater/minisign.h"
#include "net/http_client.h"

namespace zelqo::updater {

// The largest update archive read (a copy of the program packs to a few tens of MiB); a download
// that announces more is refused before it starts, one that sends more is cut there.
inline constexpr std::uint64_t kArchiveLimit = 512ull * 1024 * 1024;

struct Config {
  std::string endpoint;                 // the manifest's URL
  std::string pubkey;                   // a minisign public key (see parse_public_key)
  std::string current_version;          // the running program's version
  std::string target = "linux-x86_64";  // the manifest's platform key
  std::filesystem::path executable;     // the running program; its folder is the installed copy
  std::function<void(int)> exit;        // ends the process once the installer step runs
  std::uint64_t archive_limit = kArchiveLimit;
};

// What a check found.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string target;
  std::string download_url;
  std::string signature;
  bool operator==(const Update&) const = default;
};

// The trusted comment that the signature of `version` for `target` carries, "zelqo 0.2.17
// linux-x86_64": the signed part of the signature names what was released, so a manifest cannot
// offer one signed archive as another version (an older build as a newer one).
std::string release_comment(std::string_view version, std::string_view target);

// The manifest's offer for `target` when it is newer than `current`, nothing when it is not;
// an error when the manifest does not fit the format.
Result<std::optional<Update>> read_manifest(std::string_view text, std::string_view target, std::string_view current);

class Updater {
 public:
  using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  using OnFinished = std::function<void()>;
  // Asked once the new copy is verified and unpacked, right before the installer starts (the
  // process ends then); false calls the installation off and leaves nothing beside the copy. A
  // true answer holds until the end: nothing that the end would cut may start after it.
  using MayHandOver = std::function<bool()>;

  // Fails when the key or the HTTP client cannot be used.
  static Result<Updater> build(Config config, std::chrono::milliseconds timeout);

  Result<std::optional<Update>> check() const;
  // Returns only with an error; on success the installer runs and config.exit(0) was called.
  Status<> download_and_install(const Update& update, const OnChunk& on_chunk, const OnFinished& on_finished,
                                const MayHandOver& may_hand_over) const;

 private:
  Updater(Config c, MinisignPublicKey k, zelqo_desktop_lib::net::HttpClient h)
      : config_(std::move(c)), key_(k), http_(std::move(h)) {}
  Config config_;
  MinisignPublicKey key_;
  zelqo_desktop_lib::net::HttpClient http_;
};

}  // namespace zelqo::updater
