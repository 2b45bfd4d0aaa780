/*
 * Reads, compares and prints four-part version numbers, and names the update channel and
 * platforms. parse() walks the text with one shared position that readPart() and expect() move
 * forward, and any deviation throws the same FormatError.
 */
#include "app/update/application_version.h"

#include "app/base/errors.h"

namespace hvl {

namespace {

constexpr const char* kInvalid = "Invalid application version.";

// One part at `at`: "0" or 1-9 digits without a leading zero.
int64_t readPart(std::string_view text, size_t& at) {
  size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  size_t length = at - start;
  // Nine digits keep a part at or below 999999999, so the sum below cannot overflow. "0" passes,
  // while "08" and an empty part are refused.
  if (length == 0 || length > 9 || (length > 1 && text[start] == '0')) throw FormatError(kInvalid);
  int64_t value = 0;
  for (size_t i = start; i < at; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

void expect(std::string_view text, size_t& at, char separator) {
  if (at >= text.size() || text[at] != separator) throw FormatError(kInvalid);
  ++at;
}

}  // namespace

ApplicationVersion ApplicationVersion::parse(std::string_view text) {
  size_t at = 0;
  ApplicationVersion v;
  v.major = readPart(text, at);
  expect(text, at, '.');
  v.minor = readPart(text, at);
  expect(text, at, '.');
  v.patch = readPart(text, at);
  expect(text, at, '+');
  v.build = readPart(text, at);
  // Trailing text is refused: "0.4.8+46 " stops one character short of the end.
  if (at != text.size()) throw FormatError(kInvalid);
  return v;
}

int ApplicationVersion::compareTo(const ApplicationVersion& other) const {
  const int64_t mine[] = {major, minor, patch, build};
  const int64_t theirs[] = {other.major, other.minor, other.patch, other.build};
  // The first differing part decides: 0.4.10+1 against 0.4.8+46 gives 1 at patch, since 10 > 8,
  // and build is not compared.
  for (int i = 0; i < 4; ++i)
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  return 0;
}

std::string ApplicationVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "+" +
         std::to_string(build);
}

std::string_view channelName(UpdateChannel) { return "production"; }

std::string_view platformName(UpdatePlatform platform) {
  return platform == UpdatePlatform::windows ? "windows" : "android";
}

}  // namespace hvl
