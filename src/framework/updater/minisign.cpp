/*
 * Parses minisign public keys and signature files into fixed-size byte arrays, and checks signed
 * bytes against them with libsodium. parse_public_key and parse_signature each fill one struct.
 * verify_bytes takes both, plus a callback that feeds the signed bytes block by block. It hashes
 * them with BLAKE2b at its largest output and checks the Ed25519 signature over that hash, then
 * the global signature over the signature and trusted comment. verify_download wraps an open
 * PrivateFile as that callback. Each public function calls sodium_init first, so they may be
 * called in any order.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>

#include "base/base64.h"

#include <cstring>
#include <optional>
#include <vector>

namespace zelqo::updater {

namespace {

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  auto bytes = zelqo::base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// Strips spaces, tabs, CR and LF from both ends only; whitespace inside the text stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  return s;
}

// Splits on LF and drops one trailing CR per line. A final newline adds no empty line, but blank
// lines inside stay as empty views: "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// A key line decodes to exactly 42 bytes: the tag "Ed", an 8-byte key id at offset 2 and the
// 32-byte Ed25519 key at offset 10. Any other length or tag is refused.
Result<MinisignPublicKey> key_from_line(std::string_view line) {
  auto bytes = base64_decode(trim(line));
  if (!bytes || bytes->size() != 2 + 8 + 32 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return err(std::string("the update public key is not a minisign public key"));
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

}  // namespace

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  if (sodium_init() < 0) return err(std::string("the cryptography library could not start"));
  text = trim(text);
  if (text.empty()) return err(std::string("no update public key is configured"));
  std::string decoded;
  // A single line that is not an untrusted comment is first tried as the key line. If that fails,
  // it is decoded as a base64 copy of the whole key file, and that text is read line by line
  // below. decoded must outlive text, which now views it.
  if (text.find('\n') == std::string_view::npos && text.substr(0, kUntrusted.size()) != kUntrusted) {
    // One line: the key line itself, or the whole file base64-encoded.
    if (auto k = key_from_line(text); k.ok()) return k;
    auto bytes = base64_decode(text);
    if (!bytes) return err(std::string("the update public key is not a minisign public key"));
    decoded.assign(bytes->begin(), bytes->end());
    text = decoded;
  }
  // The first non-blank line that is not an untrusted comment is taken as the key line. If it does
  // not parse, the error is returned and later lines are never tried.
  for (auto line : lines_of(text)) {
    line = trim(line);
    if (line.empty() || line.substr(0, kUntrusted.size()) == kUntrusted) continue;
    return key_from_line(line);
  }
  return err(std::string("the update public key is not a minisign public key"));
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  if (sodium_init() < 0) return err(std::string("the cryptography library could not start"));
  // Expected layout: lines[0] untrusted comment, lines[1] signature, lines[2] trusted comment,
  // lines[3] global signature. Lines after the fourth are ignored.
  auto lines = lines_of(trim(text));
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err(std::string("the update signature is not a minisign signature file"));
  auto sig = base64_decode(trim(lines[1]));
  // The signature line decodes to 74 bytes: a two-byte tag, an 8-byte key id and a 64-byte
  // signature. Only the tag "ED" passes; any other, such as the key's "Ed", is refused.
  if (!sig || sig->size() != 2 + 8 + 64) return err(std::string("the update signature line is not valid"));
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
    return err(std::string("the update signature does not use the prehashed algorithm"));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return err(std::string("the update signature's trusted comment is not signed"));
  MinisignSignature s;
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // The comment is kept exactly as on its line, minus the prefix and any CR, because the global
  // signature covers these very bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Status<> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& sig, const SignedBytes& bytes) {
  if (sodium_init() < 0) return err(std::string("the cryptography library could not start"));
  // Key ids are compared first, so a signature made with another key gets its own error text
  // rather than a failed check.
  if (key.key_id != sig.key_id) return err(std::string("the update signature was made with another key"));
  crypto_generichash_state st;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // The hash length is crypto_generichash_BYTES_MAX (64 bytes), which is the prehash the "ED"
  // signature covers.
  crypto_generichash_init(&st, nullptr, 0, sizeof hash);
  const bool read = bytes([&](std::string_view block) {
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(block.data()),
                              static_cast<unsigned long long>(block.size()));
  });
  // A read failure returns before the hash is finalized, so a partly read file never reaches the
  // signature check.
  if (!read) return err(std::string("the download to check against its signature cannot be read"));
  crypto_generichash_final(&st, hash, sizeof hash);
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0)
    return err(std::string("the update's signature does not match the download"));
  // The global signature covers the 64 signature bytes followed by the trusted comment's bytes,
  // which ties the comment to this signature.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return err(std::string("the update signature's trusted comment does not match"));
  return ok_unit();
}

Status<> verify_download(const MinisignPublicKey& key, const MinisignSignature& sig,
                         zelqo_desktop_lib::platform::PrivateFile& download) {
  // The callback reads the download from its start, whatever offset the writes left, so the bytes
  // checked are the file's whole contents.
  return verify_bytes(key, sig, [&download](const std::function<void(std::string_view)>& take) {
    return download.read_from_start(take).ok();
  });
}

}  // namespace zelqo::updater
