/*
 * Derives password digests with libsodium's Argon2id and checks passwords against stored ones.
 * Salts and digests cross the interface as Base64 and are decoded to raw bytes inside.
 */
#include "app/accounts/editor_lock.h"

#include <sodium.h>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/platform/random.h"

namespace hvl {
namespace {

// These costs and the digest length are not stored beside the hash. Changing one makes every
// stored verifier fail to match.
constexpr unsigned long long kPasses = 2;
constexpr size_t kMemoryBytes = size_t(19456) * 1024;
constexpr size_t kDigestBytes = 32;

void ready() {
  // Initialised once, on first use; a failed status is remembered and throws on each later call.
  static const int status = sodium_init();
  if (status < 0) throw StateError("The password verifier library could not be initialised.");
}

std::string digest(std::string_view password, const std::string& saltBytes) {
  ready();
  // crypto_pwhash reads exactly this many salt bytes through a bare pointer, so a shorter salt
  // would be read past its end.
  if (saltBytes.size() != crypto_pwhash_SALTBYTES) throw FormatError("Invalid verifier salt.");
  std::string out(kDigestBytes, '\0');
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()), out.size(), password.data(), password.size(),
                    reinterpret_cast<const unsigned char*>(saltBytes.data()), kPasses, kMemoryBytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw StateError("The password verifier could not be computed.");
  return out;
}

}  // namespace

std::string EditorLock::salt() { return base64Encode(platform::secureRandomBytes(crypto_pwhash_SALTBYTES)); }

std::string EditorLock::hash(std::string_view password, std::string_view salt) {
  auto saltBytes = base64Decode(salt);
  if (!saltBytes) throw FormatError("Invalid verifier salt.");
  std::string bytes = digest(password, *saltBytes);
  std::string text = base64Encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

bool EditorLock::verify(std::string_view password, std::string_view salt, std::string_view hash) {
  // hash returns Base64 it has just made, so the dereference holds; a bad salt has already thrown.
  std::string computed = *base64Decode(EditorLock::hash(password, salt));
  auto stored = base64Decode(hash);
  if (!stored) throw FormatError("Invalid verifier hash.");
  // sodium_memcmp takes one length for both buffers, so they must be equal first.
  if (computed.size() != stored->size()) return false;
  return sodium_memcmp(computed.data(), stored->data(), computed.size()) == 0;
}

}  // namespace hvl
