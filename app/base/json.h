#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hvl {

using Json = nlohmann::ordered_json;

// Which refusals a canonical text applies. Storage accepts any value and fails
// only when a value cannot be written; publication refuses non-finite reals and
// anything that is not plain JSON before writing.
enum class CanonicalForm { storage, publication };

// Compact JSON in insertion order, with the string and number rules of the
// canonical text. Every JSON the system stores, hashes, compares or sends is
// written by this or by canonicalText.
std::string jsonText(const Json& value);

// A copy with every map's keys sorted by UTF-16 code units.
Json canonicalValue(const Json& value, CanonicalForm form);
// canonicalValue written compactly.
std::string canonicalText(const Json& value, CanonicalForm form);
// SHA-256 (lowercase hex) of the canonical text's UTF-8 bytes.
std::string fingerprint(const Json& value, CanonicalForm form);

// A real number's shortest round-trip text: 2.0, 0.5, 1e+21, 1.5e-7.
std::string formatReal(double value);
// A JSON string literal with quotes.
std::string quoteJsonString(std::string_view text);

// Parses JSON text; FormatError("<message>") on malformed input.
Json parseJson(std::string_view text, const std::string& message = "Invalid JSON.");

}  // namespace hvl
