#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/research/research_photo.h"

namespace hvl {

// What one photo search found: the saved photographs in the order they were
// saved, the warnings for the user in the order raised, and the folder made
// for this search (it stays on disk; its owner removes it).
struct PhotoResearchResult {
  std::vector<ResearchPhoto> photos;
  std::vector<std::string> warnings;
  std::filesystem::path folder;
};

// Called after each category with the categories done and their number.
using PhotoProgress = std::function<void(int done, int total)>;

// The hosts of the three photo sources; `edition()` gives the build's.
struct PhotoSourceHosts {
  std::string toolbox;        // the plant toolbox site
  std::string ncsuDomain;     // university domain: any host ending "." + this is allowed for images
  std::string commons;        // the MediaWiki API host
  std::string commonsUpload;  // where Commons images live
  std::string inatApi;
  std::string inatWeb;  // observation pages
  std::string inatStatic;
  std::string inatOpenData;

  static const PhotoSourceHosts& edition();
};

// Bounds of one fetch. The defaults are the production ones; tests shorten
// the times.
struct PhotoFetchLimits {
  static constexpr uint64_t kMaxBytes = 12582912;
  uint64_t maxBytes = kMaxBytes;
  int maxRedirects = 3;
  Micros responseTimeout = 25 * kMicrosPerSecond;  // until the answer's headers
  Micros deadline = 60 * kMicrosPerSecond;         // the whole fetch, every hop and body byte
};

// One image offered by a source.
struct PhotoCandidate {
  std::string imageUrl;
  std::string pageUrl;
  std::string caption;  // the text that is scored
  std::string author;
  std::string license;
  std::string licenseUrl;
  std::string source;  // "NC State", "Wikimedia Commons" or "iNaturalist"

  bool operator==(const PhotoCandidate&) const = default;
};

struct PhotoCollectOptions {
  // None: the six photo categories in catalog order.
  std::optional<std::vector<std::string>> categories;
  std::string entryKind = "Plant";
  PhotoProgress onProgress;
  PhotoFetchLimits limits;
  const Clock* clock = nullptr;  // names the folder; none: the system clock
};

// Finds and downloads at most one photograph per photo category of an entry
// from the toolbox pages, then Commons, then (whole plant only) iNaturalist.
// Synchronous: the research job and the audit run it on a worker. It never
// touches the library.
class PhotoResearch {
 public:
  // Source, page and image failures become warnings; only a failure to make
  // the folder (or one outside the guarded steps) fails the call. The folder
  // "ai-images-<microseconds>" is made inside `parent` (parents included).
  static PhotoResearchResult collect(const std::string& latinName, const std::vector<std::string>& sourceUrls,
                                     const std::filesystem::path& parent, const PhotoCollectOptions& options = {});

  // One GET with the photo limits. Every redirect hop is checked before it is
  // followed: for an image against the allow-list, for a page or API answer
  // against the first request's host (https, no user info, no port). Fails
  // with HttpException("HTTP <status>"), HttpException("Redirect rejected"),
  // FormatError("Image or page too large.") for a declared length over the
  // limit, FormatError("Download exceeds 12 MB.") when more bytes arrive, or
  // TimeoutError.
  enum class FetchKind { page, image };
  static std::string fetch(const std::string& url, FetchKind kind, const PhotoFetchLimits& limits = {},
                           const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());

  // The image host allow-list: https, no user info, no explicit port, host one
  // of the sources' image hosts.
  static bool safePhotoUrl(std::string_view url, const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());
  // Loose name match of a taxon name in a text (a "spp" name matches its genus).
  static bool exactTaxon(std::string_view name, std::string_view text);
  static int captionScore(std::string_view category, std::string_view caption, std::string_view kind);
  // "jpg", "png" or "webp" by the leading bytes; none for anything else.
  static std::optional<std::string> extensionForBytes(std::string_view bytes);
  // The toolbox page slug of a name ("Ilex spp." -> "ilex").
  static std::string slug(std::string_view name);
  // The name without a final "spp"/"spp." word.
  static std::string withoutSpp(std::string_view name);
  static bool genusName(std::string_view name);

  static std::string toolboxPageUrl(std::string_view name, const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());
  static std::string commonsQueryUrl(std::string_view name, std::string_view category, std::string_view kind,
                                     const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());
  static std::string inaturalistQueryUrl(std::string_view name,
                                         const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());

  static std::vector<PhotoCandidate> parseNC(const std::string& pageUrl, std::string_view html,
                                             const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());
  static std::vector<PhotoCandidate> parseCommons(std::string_view name, const Json& answer,
                                                  const std::string& queryUrl,
                                                  const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());
  static std::vector<PhotoCandidate> parseINaturalist(std::string_view name, const Json& answer,
                                                      const std::string& queryUrl,
                                                      const PhotoSourceHosts& hosts = PhotoSourceHosts::edition());
};

}  // namespace hvl
