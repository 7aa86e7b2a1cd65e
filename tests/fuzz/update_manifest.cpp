// The update manifest as the download host serves it, the running version it is compared with,
// and the minisign key and signature texts with the file they sign. Sections (separated by a
// line "--"): manifest, running version, public key, signature, signed bytes. An offer is only
// ever a newer version on an https address, and a check that fails names the signature.
#include <filesystem>

#include "framework/updater/minisign.h"
#include "framework/updater/semver.h"
#include "framework/updater/updater.h"
#include "platform/private_file.h"
#include "fuzz_support.h"

namespace up = zelqo::updater;

namespace {

int sign_of(int v) { return (v > 0) - (v < 0); }

void check_order(const up::SemVer& a, const up::SemVer& b) {
  FUZZ_CHECK(up::SemVer::compare(a, a) == 0);
  FUZZ_CHECK(sign_of(up::SemVer::compare(a, b)) == -sign_of(up::SemVer::compare(b, a)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = zelqo::fuzz::sections(zelqo::fuzz::text_of(data, size));
  auto part = [&](std::size_t i, std::string_view fallback = {}) { return i < parts.size() ? parts[i] : fallback; };
  const std::string_view running = part(1, "0.2.16");

  auto offer = up::read_manifest(part(0), "linux-x86_64", running);
  if (offer.ok() && offer.value()) {
    const auto& u = *offer.value();
    auto remote = up::parse_semver(u.version);
    auto current = up::parse_semver(running);
    FUZZ_CHECK(remote && current);
    FUZZ_CHECK(up::SemVer::compare(*remote, *current) > 0);
    check_order(*remote, *current);
    FUZZ_CHECK(u.download_url.rfind("https://", 0) == 0);
    (void)up::parse_signature(u.signature);
  }
  if (auto v = up::parse_semver(part(0))) {
    if (auto w = up::parse_semver(running)) check_order(*v, *w);
  }

  auto key = up::parse_public_key(part(2));
  auto sig = up::parse_signature(part(3));
  if (key.ok() && sig.ok()) {
    // Checked as the facility checks a download: through the open file it wrote.
    const auto path = zelqo::fuzz::scratch_root() / "download";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto download = zelqo_desktop_lib::platform::PrivateFile::create_new(path);
    FUZZ_CHECK(download.ok());
    FUZZ_CHECK(download->write_all(part(4)).ok());
    auto checked = up::verify_download(key.value(), sig.value(), *download);
    if (!checked.ok()) FUZZ_CHECK(checked.error().find("signature") != std::string::npos);
  }
  return 0;
}
