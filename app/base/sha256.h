#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hvl {

// Incremental SHA-256 over OpenSSL.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // Raw 32 bytes; the hash cannot be updated afterwards.
  std::string finishBytes();
  // 64 lowercase hexadecimal characters.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// Digest of bytes, or of a text's UTF-8 bytes (the same thing here).
std::string sha256Hex(std::string_view bytes);
std::string sha256Bytes(std::string_view bytes);

// 64 characters of 0-9 and a-f, nothing else.
bool isDigest(std::string_view text);
inline bool isDigest(const std::string& text) { return isDigest(std::string_view(text)); }
inline bool isDigest(const char* text) { return isDigest(std::string_view(text)); }
bool isDigest(const nlohmann::ordered_json& value);

}  // namespace hvl
