/*
 * Implements the update check and the download-and-install sequence. build parses the public key
 * and makes an HTTP client with the caller's timeout. check fetches the manifest and hands it to
 * read_manifest, which yields an Update only for a newer version. download_and_install streams the
 * archive into a private file beside the installed copy and verifies its signature through that
 * open file. It then unpacks the archive into the staging folder with the installed installer
 * program, asks may_hand_over, starts the staged installer and calls config.exit(0). Every failure
 * after the file is created calls clean, which removes the download and the staging folder.
 */
#include "framework/updater/updater.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "framework/updater/archive.h"
#include "framework/updater/installer.h"
#include "framework/updater/semver.h"
#include "platform/private_file.h"
#include "platform/processes.h"

namespace zelqo::updater {

namespace fs = std::filesystem;
namespace net = zelqo_desktop_lib::net;
namespace platform = zelqo_desktop_lib::platform;

namespace {

// The long limit of the download itself; the 20 s of a check would cut any sizable file.
constexpr std::chrono::minutes kDownloadLimit{30};

// Gives network failures one text form, naming the kind and the message.
std::string transport_text(const net::HttpError& e) {
  return "network error (" + std::string(net::error_kind_name(e.kind)) + "): " + e.message;
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view target) {
  return "zelqo " + std::string(version) + " " + std::string(target);
}

Result<std::optional<Update>> read_manifest(std::string_view text, std::string_view target, std::string_view current) {
  // Parsing does not throw; invalid JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return err(std::string("the update manifest is not a JSON object"));
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return err(std::string("the update manifest has no version"));
  std::string v = version->get<std::string>();
  auto remote = parse_semver(v);
  if (!remote) return err("the update manifest's version is not a semantic version: " + v);
  auto running = parse_semver(current);
  if (!running) return err("the running version is not a semantic version: " + std::string(current));
  // The version is compared before platforms are read, so a manifest that is not newer returns
  // nothing even when its platform entry is missing. Remote "0.2.17" against current "0.2.17"
  // compares 0 and offers nothing.
  if (SemVer::compare(*remote, *running) <= 0) return std::optional<Update>{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return err(std::string("the update manifest has no platforms"));
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return err("the update manifest offers nothing for " + std::string(target));
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string())
    return err("the update manifest's entry for " + std::string(target) + " lacks its url or signature");
  Update u;
  u.version = v;
  u.current_version = std::string(current);
  u.target = std::string(target);
  u.download_url = url->get<std::string>();
  u.signature = sig->get<std::string>();
  if (u.download_url.rfind("https://", 0) != 0)
    return err("the update manifest's file for " + std::string(target) + " is not an https address");
  // notes and pub_date are optional; when one is absent, null or not a string, it stays empty.
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) u.notes = n->get<std::string>();
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string()) u.date = d->get<std::string>();
  return std::optional<Update>(std::move(u));
}

Result<Updater> Updater::build(Config config, std::chrono::milliseconds timeout) {
  ZELQO_TRY(auto key, parse_public_key(config.pubkey));
  if (config.endpoint.rfind("https://", 0) != 0) return err("the update endpoint is not an https address: " + config.endpoint);
  auto settings = net::base_settings();
  settings.timeout = timeout;
  settings.user_agent = std::string(net::user_agent());
  auto http = net::HttpClient::create(std::move(settings));
  if (!http.ok()) return err("the update client could not be built: " + http.error().message);
  return Updater(std::move(config), key, std::move(http.value()));
}

Result<std::optional<Update>> Updater::check() const {
  auto r = http_.get(config_.endpoint, {{"Accept", "application/json"}});
  if (!r.ok()) return err(transport_text(r.error()));
  // 204 is read as "nothing to offer", the same as a manifest that is not newer.
  if (r->status == 204) return std::optional<Update>{};
  if (!r->is_success()) return err("Update manifest request failed with status: " + std::to_string(r->status));
  return read_manifest(r->body, config_.target, config_.current_version);
}

Status<> Updater::download_and_install(const Update& update, const OnChunk& on_chunk, const OnFinished& on_finished,
                                       const MayHandOver& may_hand_over) const {
  std::error_code ec;
  const fs::path executable = config_.executable;
  const fs::path installed = executable.parent_path();
  if (executable.empty() || installed.empty()) return err(std::string("the running program's folder is unknown"));
  // For an installed copy at /opt/zelqo, the header's rule gives staging /opt/.zelqo.update and
  // download /opt/.zelqo.update.tar.gz. installer is the running copy's program, used here only to
  // unpack; the staged one is started later.
  const fs::path staging = staging_folder_for(installed);
  const fs::path download = staging.string() + ".tar.gz";
  const fs::path installer = installed / std::string(kInstallerName);
  auto clean = [&] {
    std::error_code ignored;
    fs::remove(download, ignored);
    fs::remove_all(staging, ignored);
  };

  // Download beside the installed copy: the same file system as the swap, and the same rights.
  // The file is made new, ours alone: what an interrupted update left at its path goes first (a
  // link itself, never what it names), and anything put there meanwhile makes this fail.
  fs::remove(download, ec);
  auto created = platform::PrivateFile::create_new(download);
  if (!created)
    return err("cannot write the download beside the installed copy (" + download.string() + "): " +
               created.error().message());
  platform::PrivateFile out = std::move(created).value();
  long status = 0;
  std::string write_error;
  net::HttpRequest req;
  req.url = update.download_url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  req.answer_limit = config_.archive_limit;
  // The status is recorded from each chunk. A body whose status is outside 2xx is read and not
  // written, and returning false after a failed write ends the transfer.
  req.on_body = [&](std::string_view chunk, long st, std::optional<std::uint64_t> total) {
    status = st;
    if (st < 200 || st > 299) return true;  // an error page: read and dropped
    if (auto w = out.write_all(chunk); !w) {
      write_error = w.error().message();
      return false;
    }
    on_chunk(chunk.size(), total);
    return true;
  };
  auto r = http_.send(req);
  // The write error is looked at first, so its text, rather than the transfer's, is reported when
  // both are set.
  if (!write_error.empty()) {
    clean();
    return err("cannot write the download: " + write_error);
  }
  if (!r.ok()) {
    clean();
    return err(transport_text(r.error()));
  }
  // Both the final response and the last status that on_body saw must be 2xx. status stays 0 when
  // no body chunk arrived.
  if (!r->is_success() || (status != 0 && (status < 200 || status > 299))) {
    clean();
    return err("Download request failed with status: " + std::to_string(r->status));
  }
  // The file is flushed to disk before anything reads it back for the check and unpack.
  if (auto synced = out.sync(); !synced) {
    clean();
    return err("cannot write the download: " + synced.error().message());
  }
  // on_finished marks only the end of the transfer; the download has not been verified at this
  // point.
  on_finished();

  // Nothing of the download is used before its signature holds. It is checked and unpacked
  // through the same open file, never by its path.
  auto sig = parse_signature(update.signature);
  if (!sig.ok()) {
    clean();
    return err(sig.error());
  }
  if (auto v = verify_download(key_, sig.value(), out); !v.ok()) {
    clean();
    return err(v.error());
  }
  // The version and platform come from the unsigned manifest: the signed comment must name them.
  if (const std::string expected = release_comment(update.version, update.target); sig->trusted_comment != expected) {
    clean();
    return err("the update signature's trusted comment does not name " + expected);
  }

  // A staging folder left by an interrupted update goes first.
  fs::remove_all(staging, ec);
  if (ec) {
    clean();
    return err("cannot clear the staging folder " + staging.string() + ": " + ec.message());
  }
  if (auto u = unpack_with(installer, out, staging); !u.ok()) {
    clean();
    return err(u.error());
  }
  fs::remove(download, ec);
  const std::string program = executable.filename().string();
  // Both files are needed in the staged copy: the installer is started from staging, and it then
  // starts `program`, which has the running executable's file name.
  for (const std::string& needed : {std::string(kInstallerName), program})
    if (!fs::is_regular_file(staging / needed, ec)) {
      clean();
      return err("the update archive has no " + needed);
    }

  // Something may have started while the download ran (a recording): the process must not end now.
  if (may_hand_over && !may_hand_over()) {
    clean();
    return err(std::string("the installation was called off before the hand-over"));
  }

  InstallerArgs args;
  // The installer waits for this process id to end before it swaps the folders.
  args.wait_pid = platform::processes::current_process_id();
  args.installed = installed;
  args.staging = staging;
  args.start = program;
  auto started = spawn_detached(staging / std::string(kInstallerName), installer_command_line(args));
  if (!started.ok()) {
    clean();
    return err("cannot start the installer: " + started.error());
  }
  // Without an exit function this still returns success and the process keeps running, so the
  // started installer waits on it.
  if (config_.exit) config_.exit(0);
  return ok_unit();
}

}  // namespace zelqo::updater
