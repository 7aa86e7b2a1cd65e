// Minisign signatures: the public key, the signature file, and the check of a download against them.
// Only the prehashed algorithm ("ED": Ed25519 over the file's BLAKE2b-512 hash) is accepted,
// and the trusted comment must carry a valid global signature.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "platform/private_file.h"

namespace zelqo::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

// Accepts the public key file's text, that text base64-encoded (the form of the build setting),
// or the key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// The signature file's text (four lines).
Result<MinisignSignature> parse_signature(std::string_view text);
// Hands the signed bytes, in order, to `take`; false when they could not all be read.
using SignedBytes = std::function<bool(const std::function<void(std::string_view)>& take)>;

// Checks the bytes; every failure's text contains "signature".
Status<> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& sig, const SignedBytes& bytes);
// The same for the open download, read from its start: the very file that is then unpacked.
Status<> verify_download(const MinisignPublicKey& key, const MinisignSignature& sig,
                         zelqo_desktop_lib::platform::PrivateFile& download);

}  // namespace zelqo::updater
