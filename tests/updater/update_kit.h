// Test helpers for updates: minisign keys and signatures made with the `minisign` command line,
// manifests, and tarballs with chosen (also hostile) entries.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zelqo::test::update {

namespace fs = std::filesystem;

inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command with no input; its exit code.
inline int run(const std::string& command) {
  int rc = std::system((command + " < /dev/null > /dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Key {
  fs::path pub, sec;
  std::string pub_text;    // the public key file
  std::string pub_base64;  // that file base64-encoded, the form of the build setting
};

// A key pair without a password (`minisign -G -W`).
inline Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pub"), dir / (name + ".key"), {}, {}};
  if (run("minisign -G -W -f -p " + quoted(k.pub) + " -s " + quoted(k.sec)) != 0) return k;
  k.pub_text = read_file(k.pub);
  if (sodium_init() < 0) return k;
  std::string b64(sodium_base64_ENCODED_LEN(k.pub_text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(k.pub_text.data()),
                    k.pub_text.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  k.pub_base64 = b64;
  return k;
}

// Signs the file (`minisign -S`); the signature file's text ("" when minisign failed).
inline std::string sign(const Key& k, const fs::path& file, const std::string& comment = "zelqo test release") {
  const fs::path sig = file.string() + ".minisig";
  if (run("minisign -S -s " + quoted(k.sec) + " -m " + quoted(file) + " -x " + quoted(sig) + " -t " + quoted(comment)) != 0)
    return "";
  return read_file(sig);
}

inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const nlohmann::json& notes = "Better meetings.") {
  nlohmann::json m = {{"version", version},
                      {"notes", notes},
                      {"pub_date", "2026-12-15T12:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return m.dump(2);
}

struct Entry {
  enum Type { File, Dir, Symlink, Hardlink, Fifo } type = File;
  std::string name;
  std::string data;  // a file's content, or a link's target
  int mode = 0644;
};

// A gzip tarball with exactly these entries, names as given.
inline bool write_tarball(const fs::path& out, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
      case Entry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
    if (e.type == Entry::File && !e.data.empty())
      ok = ok && archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
    archive_entry_free(en);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace zelqo::test::update
