/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piece by piece with a Sha256 object,
 * which is fed by update and finished once, or in one call, and tests whether a text has the form
 * of a hex digest.
 */
#include "app/base/sha256.h"

#include <openssl/evp.h>

#include "app/base/encoding.h"
#include "app/base/errors.h"

namespace hvl {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : _state(std::make_unique<State>()) {
  _state->ctx = EVP_MD_CTX_new();
  if (!_state->ctx || EVP_DigestInit_ex(_state->ctx, EVP_sha256(), nullptr) != 1)
    throw StateError("SHA-256 unavailable.");
}

Sha256::~Sha256() { EVP_MD_CTX_free(_state->ctx); }

void Sha256::update(const void* data, size_t size) {
  // An empty view may carry a null pointer, so it is not passed on.
  if (size > 0) EVP_DigestUpdate(_state->ctx, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::finishBytes() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(_state->ctx, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::finishHex() { return hexEncode(finishBytes()); }

std::string sha256Bytes(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finishBytes();
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256Bytes(bytes)); }

bool isDigest(std::string_view text) {
  // Two hex digits for each of 32 bytes; uppercase is refused, so a digest has one spelling.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isDigest(const nlohmann::ordered_json& value) {
  // The type is tested first because get_ref throws on a value that is no string.
  return value.is_string() && isDigest(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace hvl
