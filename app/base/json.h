#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace hvl {

using Json = nlohmann::ordered_json;

// Far deeper than any document of the system nests, and shallow enough that the
// recursive readers and writers stay well inside a worker thread's stack.
inline constexpr int kMaxJsonDepth = 256;

// Which refusals a canonical text applies. Storage accepts any value and fails
// only when a value cannot be written; publication refuses non-finite reals and
// anything that is not plain JSON before writing.
enum class CanonicalForm { storage, publication };

// Compact JSON in insertion order, with the string and number rules of the
// canonical text. Every JSON the system stores, hashes, compares or sends is
// written by this or by canonicalText. Nesting deeper than kMaxJsonDepth is a
// FormatError.
std::string jsonText(const Json& value);

// A copy with every map's keys sorted by UTF-16 code units. The publication
// form refuses what is not plain JSON, invalid UTF-8 included ("Unsupported
// JSON value", "Invalid JSON object key"), and nesting deeper than
// kMaxJsonDepth ("Unsupported JSON value"); the storage form refuses only the
// nesting.
Json canonicalValue(const Json& value, CanonicalForm form);
// canonicalValue written compactly; keys and texts that are not valid UTF-8
// are a FormatError in either form, since their order would be undefined.
std::string canonicalText(const Json& value, CanonicalForm form);
// SHA-256 (lowercase hex) of the canonical text's UTF-8 bytes.
std::string fingerprint(const Json& value, CanonicalForm form);

// A real number's shortest round-trip text: 2.0, 0.5, 1e+21, 1.5e-7.
std::string formatReal(double value);
// A JSON string literal with quotes, by the writers' string rules.
std::string quoteJsonString(std::string_view text);
void appendJsonString(std::string& out, std::string_view text);

// Parses JSON text; FormatError("<message>") on malformed input, on anything
// but white space after the value, and on nesting deeper than kMaxJsonDepth
// (refused before any of the value is built).
Json parseJson(std::string_view text, const std::string& message = "Invalid JSON.");

// What a text from outside may cost. The budget counts, while the text is
// read, the memory its parsed value is estimated to take (each value, member
// and string); the parse stops the moment the estimate passes it, before the
// rest is built.
struct JsonLimits {
  uint64_t maxMemory = 0;    // estimated bytes of the parsed value; 0 for none
  bool uniqueKeys = false;   // an object that names a key twice is refused
  std::string tooLarge;      // message past the budget; empty: the parse message
  std::string duplicateKey;  // message for a repeated key; empty: the parse message
};

// Limits of one kind: every key once; a memory budget refused with `tooLarge`.
inline JsonLimits uniqueJsonKeys() {
  JsonLimits limits;
  limits.uniqueKeys = true;
  return limits;
}
inline JsonLimits jsonMemoryBudget(uint64_t maxMemory, std::string tooLarge) {
  JsonLimits limits;
  limits.maxMemory = maxMemory;
  limits.tooLarge = std::move(tooLarge);
  return limits;
}

// parseJson within limits.
Json parseJson(std::string_view text, const std::string& message, const JsonLimits& limits);

// parseJson over a text read piece by piece: `read` fills up to `size` bytes
// and returns how many, 0 at the end. Only one piece is held at a time.
using JsonChunkReader = std::function<size_t(char* out, size_t size)>;
Json parseJsonStream(const JsonChunkReader& read, const std::string& message, const JsonLimits& limits);

// Reads the members of a JSON object's top level without building it, by
// parseJson's rules (no NUL, nothing after the value, nesting no deeper than
// kMaxJsonDepth): `member` is given each name with its value, a nested object
// or array standing as an empty one of its kind. False when the text is not
// such an object; members seen before the fault were given all the same.
using JsonTopMember = std::function<void(const std::string& name, Json value)>;
bool scanJsonTopLevel(std::string_view text, const JsonTopMember& member);

// The member `key` of an object; none when it is absent or `object` is no object.
const Json* jsonMember(const Json& object, std::string_view key);
// A JSON integer that fits 64 signed bits; none for anything else.
std::optional<int64_t> jsonInt64(const Json* value);

}  // namespace hvl
