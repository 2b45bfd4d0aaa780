#include "app/base/sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/path_guards.h"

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

std::string sha256File(const std::filesystem::path& file) {
  requirePlainFile(file);
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw FileSystemError("Cannot open file", file.string(), errno);
  Sha256 hash;
  std::vector<char> block(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileSystemError("Cannot read file", file.string(), err);
    }
    if (n == 0) break;
    hash.update(block.data(), size_t(n));
  }
  ::close(fd);
  return hash.finishHex();
}

bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isDigest(const nlohmann::ordered_json& value) {
  return value.is_string() && isDigest(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace hvl
