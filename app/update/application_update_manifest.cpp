/*
 * Turns the bytes of a release manifest into checked values and picks the package an installed
 * version may take. Parsing goes from the outside in: size and encoding, then the JSON, then
 * schema, application and channel, then the other fields and finally each package entry. The first
 * rule that does not hold ends the parse, so a caller gets a whole manifest or none.
 */
#include "app/update/application_update_manifest.h"

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/base/time.h"

namespace hvl {

namespace {

// The stricter rule for the first character keeps a path from starting with a slash, a dot or a
// dash.
bool pathCharacter(char c, bool first) {
  bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return first ? alnum : alnum || c == '.' || c == '_' || c == '/' || c == '-';
}

bool safePackagePath(const std::string& path, UpdatePlatform platform) {
  if (path.empty() || path.size() > 240) return false;
  for (size_t i = 0; i < path.size(); ++i)
    if (!pathCharacter(path[i], i == 0)) return false;
  // Walks the segments between slashes. "a//b.zip" is refused for its empty segment and
  // "a/../b.zip" for its "..", though every character in them is allowed.
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view segment(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Only the comparison is lowercased: "App.ZIP" passes for windows, and the package keeps the
  // path as written.
  return text::endsWith(text::asciiLower(path), platform == UpdatePlatform::windows ? ".zip" : ".apk");
}

bool hexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<UpdatePlatform> platformNamed(const std::string& name) {
  if (name == "windows") return UpdatePlatform::windows;
  if (name == "android") return UpdatePlatform::android;
  return std::nullopt;
}

}  // namespace

ApplicationUpdatePackage ApplicationUpdatePackage::fromJson(UpdatePlatform platform, const Json& object) {
  auto path = object.find("path");
  needFormat(path != object.end() && path->is_string() && safePackagePath(path->get<std::string>(), platform),
             "Unsafe application package path.");
  auto size = object.find("size_bytes");
  // A number written with a fraction is refused even when it is whole.
  bool sizeOk = false;
  if (size != object.end() && size->is_number_integer()) {
    // Unsigned values are compared as unsigned, since one above the int64_t range could turn
    // negative if read as signed and would then be judged by the wrong number.
    if (size->is_number_unsigned()) {
      uint64_t v = size->get<uint64_t>();
      sizeOk = v >= 1 && v <= uint64_t(maxSizeBytes);
    } else {
      int64_t v = size->get<int64_t>();
      sizeOk = v >= 1 && v <= maxSizeBytes;
    }
  }
  needFormat(sizeOk, "Invalid application package size.");
  auto digest = object.find("sha256");
  needFormat(digest != object.end() && digest->is_string() && hexDigest(digest->get<std::string>()),
             "Invalid application package digest.");
  // Accepted in either case but stored in lowercase, because the download compares digests as
  // text.
  return {platform, path->get<std::string>(), size->get<int64_t>(), text::asciiLower(digest->get<std::string>())};
}

ApplicationUpdateManifest ApplicationUpdateManifest::parse(std::string_view bytes, UpdateChannel expected) {
  // Comes first so that oversized input is neither scanned for UTF-8 nor parsed.
  needFormat(!bytes.empty() && bytes.size() <= maxBytes, "Invalid release manifest size.");
  needFormat(text::isValidUtf8(bytes), "Invalid UTF-8 in release manifest.");
  const Json value = parseJson(bytes, "Invalid JSON in release manifest.", uniqueJsonKeys());
  needFormat(value.is_object(), "Invalid release manifest structure.");

  auto schema = value.find("schema");
  auto application = value.find("application");
  // Reading the number as a double lets both 1 and 1.0 pass; the string "1" and true are not
  // numbers and fail.
  bool schemaOne = schema != value.end() && schema->is_number() && schema->get<double>() == 1.0;
  needFormat(schemaOne && application != value.end() && *application == "hortavel", "Unsupported release manifest.");
  auto channel = value.find("channel");
  needFormat(channel != value.end() && channel->is_string() && *channel == channelName(expected),
             "Release channel mismatch.");

  auto version = value.find("version");
  auto published = value.find("published_at");
  auto notes = value.find("release_notes");
  auto packages = value.find("packages");
  // Each type test stands before the read that relies on it. The notes limit counts UTF-16 units,
  // so a character outside the basic plane counts as two, and 8000 of those fill it.
  needFormat(version != value.end() && version->is_string() && published != value.end() && published->is_string() &&
                 notes != value.end() && notes->is_string() && text::utf16Length(notes->get<std::string>()) <= 16000 &&
                 packages != value.end() && packages->is_object(),
             "Invalid release manifest fields.");

  ApplicationUpdateManifest manifest;
  manifest.channel = expected;
  manifest.version = ApplicationVersion::parse(version->get<std::string>());
  const std::string publishedText = published->get<std::string>();
  auto instant = parseIso8601(publishedText);
  // The parsed instant is formatted again and must give back the same text, so another spelling of
  // the same moment is refused even if it parses.
  needFormat(instant && text::endsWith(publishedText, "Z") && formatIso8601Utc(*instant) == publishedText,
             "Publication date must use canonical UTC.");
  needFormat(!packages->empty(), "Release contains no packages.");
  // One unknown platform or one bad entry refuses the whole manifest, even when the windows entry
  // is sound.
  for (auto it = packages->begin(); it != packages->end(); ++it) {
    auto platform = platformNamed(it.key());
    needFormat(platform && it.value().is_object(), "Unsupported release platform.");
    manifest.packages.emplace_back(*platform, ApplicationUpdatePackage::fromJson(*platform, it.value()));
  }
  manifest.releaseNotes = notes->get<std::string>();
  return manifest;
}

// Entries for android are checked during parsing but never offered here.
std::optional<ApplicationUpdatePackage> ApplicationUpdateManifest::candidateFor(
    const ApplicationVersion& installed) const {
  if (!version.isNewerThan(installed)) return std::nullopt;
  for (const auto& [platform, package] : packages)
    if (platform == UpdatePlatform::windows) return package;
  return std::nullopt;
}

}  // namespace hvl
