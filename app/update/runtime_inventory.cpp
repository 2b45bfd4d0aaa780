/*
 * Decides which paths a Windows update may replace and turns a signed inventory of runtime files
 * into checked rows. UpdateBoundary normalises a path and sorts it into a kind;
 * RuntimeInventory::validate applies that to a whole set of rows together with size, digest and
 * presence rules. RuntimeInventoryVerifier checks the signature before it parses anything, then
 * the identity fields, then passes the rows to validate. VerifiedRuntimeTransition pairs two
 * verified inventories and requires the incoming one to be newer. The first broken rule throws, so
 * no partly checked inventory is returned.
 */
#include "app/update/runtime_inventory.h"

#include <algorithm>
#include <regex>
#include <set>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/text.h"
#include "app/update/application_release_verifier.h"

namespace hvl {

namespace {

// The two size limits need 64 bits: 2147483648 is already one past the largest signed 32-bit
// value.
constexpr int64_t kMaxFileBytes = 2147483648LL;
constexpr int64_t kMaxTotalBytes = 4294967296LL;
constexpr size_t kMaxRows = 10000;
constexpr size_t kMaxInventoryBytes = 2097152;

// Compared with components that are already lower-cased, so new entries must be lower case or they
// would not match.
constexpr std::string_view kProtectedNames[] = {
    "halvenor data", "halvenordata", "library",   "libraries",           "photos",
    "backups",       "userdata",     "user_data", "application-updates", "installer-staging"};

// The other product's runner counts as known here, so it passes classify and is refused later by
// validateReplacementPaths with a message about identity.
bool knownRuntimeName(std::string_view name) {
  static const std::string_view names[] = {UpdateBoundary::runnerExecutable,     UpdateBoundary::otherRunnerExecutable,
                                           UpdateBoundary::engineLibrary,        UpdateBoundary::nativeAssetsManifest,
                                           UpdateBoundary::nativeInteropLibrary, "sqlite3.dll",
                                           "file_selection_plugin.dll",          "url_launching_plugin.dll",
                                           "secure_storage_plugin.dll",          "permission_plugin.dll",
                                           "shared_preferences_plugin.dll"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string requiredAssetManifest() {
  return "data/" + std::string(UpdateBoundary::engineAssetFolder) + "/assetmanifest.bin";
}

// Upper-case digits are refused, so one digest has one spelling and can be compared as plain text.
bool lowerHexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) out += (i ? "/" : "") + components[i];
  return out;
}

}  // namespace

// Splits a path into lower-case components and accepts either slash. Comparing names in lower case
// matters because Windows file names normally ignore case. The first check refuses absolute paths,
// and refusing a colon also rules out drive letters and named streams.
std::vector<std::string> UpdateBoundary::_components(std::string_view path) {
  needFormat(!path.empty() && text::utf16Length(path) <= 1024 && path.front() != '/' && path.front() != '\\' &&
                 path.find(':') == std::string_view::npos && path.find('\0') == std::string_view::npos,
             "Invalid Windows update path.");
  std::string normal(path);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  normal = text::asciiLower(normal);
  static const std::regex allowed("^[A-Za-z0-9][A-Za-z0-9._ -]*$");
  // Windows keeps these device names even with an extension: "con.txt" and "com1" are refused,
  // while "console.dll" passes because "con" must be followed by a dot or the end. The pattern is
  // lower case since the path already is.
  static const std::regex reserved(R"(^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\.|$))");
  std::vector<std::string> components;
  size_t start = 0;
  // An empty component is kept and then refused, so "data//app.so" and a trailing slash as in
  // "data/" both fail.
  while (true) {
    size_t end = normal.find('/', start);
    std::string component = normal.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool control =
        std::any_of(component.begin(), component.end(), [](char c) { return (unsigned char)c < 32 || c == 127; });
    // Windows drops a trailing dot or space from a name, so "app.so." could otherwise reach the
    // same file as "app.so" under a second spelling.
    bool safe = !component.empty() && component != "." && component != ".." && component.size() <= 255 &&
                component.back() != '.' && component.back() != ' ' && std::regex_match(component, allowed) &&
                !std::regex_search(component, reserved) && !control;
    needFormat(safe, "Unsafe Windows update path component.");
    components.push_back(std::move(component));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return components;
}

// Matches the end of the name, including the side files SQLite keeps beside a database:
// "plants.db" and "plants.sqlite3-wal" match, "plants.db.txt" does not. The name must already be
// lower case.
bool UpdateBoundary::_databaseFile(std::string_view name) {
  static const std::regex database(R"(\.(sqlite3?|db)(?:-wal|-shm|-journal)?$)");
  return std::regex_search(std::string(name), database);
}

// The order decides the answer: protected names are looked for in each component before a runtime
// rule can apply. "data/engine_assets/photos/a.bin" is therefore protected data although it lies
// under the asset folder.
UpdatePathKind UpdateBoundary::classify(std::string_view path) {
  const std::vector<std::string> parts = _components(path);
  for (const std::string& part : parts)
    if (std::find(std::begin(kProtectedNames), std::end(kProtectedNames), part) != std::end(kProtectedNames))
      return UpdatePathKind::protectedData;
  if (_databaseFile(parts.back())) return UpdatePathKind::protectedData;
  const std::string normal = joined(parts);
  // The updater has its own kind, so validateReplacementPaths, which accepts runtime files alone,
  // refuses to replace it.
  if (parts.size() == 1 && normal == "hvlupdater.exe") return UpdatePathKind::updater;
  if (parts.size() == 1 && knownRuntimeName(normal)) return UpdatePathKind::runtime;
  if (normal == "updater/hvl-productionupdatehandoff.exe" || normal == "updater/hvl-productionupdatesupervisor.exe")
    return UpdatePathKind::runtime;
  if (normal == "data/app.so" || normal == "data/icudtl.dat") return UpdatePathKind::runtime;
  // The asset folder rule needs something inside the folder: "data/engine_assets" has two parts
  // and stays unknown, "data/engine_assets/a.bin" has three and is runtime.
  if (parts.size() <= 2) return UpdatePathKind::unknown;
  if (parts[0] == "data" && parts[1] == engineAssetFolder) return UpdatePathKind::runtime;
  return UpdatePathKind::unknown;
}

// Duplicates are found after normalising, so "Data\app.so" and "data/app.so" collide. The sorted
// answer does not depend on the order of the input.
std::vector<std::string> UpdateBoundary::validateReplacementPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> normal;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::string n = joined(_components(path));
    need(seen.insert(n).second, "Duplicate Windows replacement path.");
    need(classify(n) == UpdatePathKind::runtime, "Replacement path is not an approved runtime file.");
    normal.push_back(std::move(n));
  }
  std::sort(normal.begin(), normal.end());
  // Tests each parent of a path against the set. With "data/engine_assets/a" and
  // "data/engine_assets/a/b" both listed, the second one's parent is the first, which cannot be a
  // file and a folder at once.
  for (const std::string& path : normal) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      need(!seen.count(path.substr(0, slash)), "Windows replacement file-directory conflict.");
  }
  const std::string runner(runnerExecutable), other(otherRunnerExecutable);
  // Both runner names together and the other runner alone fail with different messages; a list
  // with neither fails as the latter does.
  const size_t identities = seen.count(runner) + seen.count(other);
  need(identities <= 1, "Multiple application executable identities.");
  need(identities == 1 && seen.count(runner), "Application executable identity differs.");
  return normal;
}

// Row rules come first, then the rules over the whole set. The rows keep their input order, and
// the sorted list from the boundary check serves for comparison alone.
RuntimeInventory RuntimeInventory::validate(const std::vector<RuntimeFile>& rows) {
  RuntimeInventory inventory;
  std::set<std::string> held;
  int64_t total = 0;
  for (const RuntimeFile& row : rows) {
    // Tested before the row is added, so 10000 rows pass and the next one is refused.
    need(inventory.files.size() < kMaxRows, "Runtime inventory is too large.");
    need(row.sizeBytes >= 0 && row.sizeBytes <= kMaxFileBytes, "Invalid runtime file size.");
    need(lowerHexDigest(row.sha256), "Invalid runtime file digest.");
    std::string path = text::asciiLower(row.path);
    need(held.insert(path).second, "Duplicate runtime path.");
    // The sum cannot overflow: the total before each addition is at most 4294967296 and one row
    // adds at most 2147483648.
    total += row.sizeBytes;
    need(total <= kMaxTotalBytes, "Runtime inventory exceeds size limit.");
    inventory.files.push_back({path, row.sizeBytes, row.sha256});
  }
  std::vector<std::string> paths;
  for (const auto& file : inventory.files) paths.push_back(file.path);
  // Here a path was only lower-cased, while the boundary also turns backslashes round. A row
  // "data\app.so" comes back as "data/app.so", is not in `held`, and is refused, so stored paths
  // always use forward slashes.
  std::vector<std::string> replaced = UpdateBoundary::validateReplacementPaths(paths);
  bool same = replaced.size() == held.size() &&
              std::all_of(replaced.begin(), replaced.end(), [&](const std::string& p) { return held.count(p); });
  need(same, "Runtime inventory paths differ.");
  const std::string required[] = {std::string(UpdateBoundary::runnerExecutable),
                                  std::string(UpdateBoundary::engineLibrary), "data/app.so", "data/icudtl.dat",
                                  requiredAssetManifest()};
  // Other rows may have zero bytes, but these files must be present and not empty.
  for (const std::string& path : required) {
    const RuntimeFile* file = inventory.find(path);
    need(file && file->sizeBytes > 0, "Required runtime file missing.");
  }
  return inventory;
}

// A linear search by exact text, so the path must be lower case with forward slashes. The pointer
// is into `files` and stays valid while that vector is unchanged; null means no such row.
const RuntimeFile* RuntimeInventory::find(std::string_view path) const {
  for (const auto& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

RuntimeInventoryVerifier::RuntimeInventoryVerifier(UpdateChannel channel, std::string_view publicKey)
    : _channel(channel), _key(publicKey) {
  need(_key.size() == 32 && _key.find_first_not_of('\0') != std::string::npos, "Invalid inventory publisher key.");
}

// The signature covers the raw bytes, so it is checked before UTF-8 and JSON are looked at, and
// unsigned content does not reach the parser.
VerifiedRuntimeInventory RuntimeInventoryVerifier::verify(std::string_view inventoryBytes,
                                                          const ApplicationVersion& expected,
                                                          std::string_view signatureBytes) const {
  need(!inventoryBytes.empty() && inventoryBytes.size() <= kMaxInventoryBytes && signatureBytes.size() == 64,
       "Invalid signed inventory size.");
  std::optional<bool> verified = verifyEd25519(_key, inventoryBytes, signatureBytes);
  if (!verified) throw StateError("Runtime inventory signature could not be verified.");
  need(*verified, "Runtime inventory signature rejected.");
  needFormat(text::isValidUtf8(inventoryBytes), "Invalid UTF-8 in runtime inventory.");
  const Json value = parseJson(inventoryBytes, "Invalid JSON in runtime inventory.");
  need(value.is_object(), "Invalid runtime inventory object.");

  // A missing or non-text field reads as empty text, which then fails the comparison instead of
  // throwing inside the JSON library.
  auto field = [&](const char* key) {
    return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : std::string();
  };
  // Exactly the six named fields are accepted, so an inventory with an extra one is refused even
  // when correctly signed.
  bool identity = value.size() == 6 && value.contains("files") && value.contains("schema") &&
                  value["schema"].is_number_integer() && value["schema"] == 1 && field("application") == "hortavel" &&
                  field("platform") == "windows" && field("channel") == channelName(_channel) &&
                  field("version") == expected.text();
  need(identity, "Runtime inventory identity differs.");
  const Json& files = value["files"];
  need(files.is_array() && !files.empty() && files.size() <= kMaxRows, "Invalid runtime inventory rows.");
  std::vector<RuntimeFile> rows;
  for (const Json& row : files) {
    bool entry = row.is_object() && row.size() == 3 && row.contains("path") && row["path"].is_string() &&
                 row.contains("size_bytes") && row["size_bytes"].is_number_integer() && row.contains("sha256") &&
                 row["sha256"].is_string();
    need(entry, "Invalid runtime inventory entry.");
    const Json& size = row["size_bytes"];
    // A size past what int64 holds is refused as a size, not as an entry.
    int64_t bytes = size.is_number_unsigned() && size.get<uint64_t>() > uint64_t(INT64_MAX) ? -1 : size.get<int64_t>();
    rows.push_back({row["path"].get<std::string>(), bytes, row["sha256"].get<std::string>()});
  }
  // The exact signed bytes travel with the parsed rows because the installation binding later
  // hashes them.
  return {
      expected, _channel, RuntimeInventory::validate(rows), std::string(inventoryBytes), std::string(signatureBytes),
      _key};
}

// The parameters come incoming first but the struct holds previous first, hence the turned order
// in the return. Both arguments have the same type, and a swapped call fails the version check.
VerifiedRuntimeTransition VerifiedRuntimeTransition::create(const VerifiedRuntimeInventory& incoming,
                                                            const VerifiedRuntimeInventory& previous) {
  need(incoming.channel == previous.channel && incoming.publicKey.size() == previous.publicKey.size() &&
           incoming.version.isNewerThan(previous.version),
       "Ineligible runtime transition.");
  need(incoming.publicKey == previous.publicKey, "Publisher trust differs.");
  return {previous, incoming};
}

}  // namespace hvl
