/*
 * Gathers one photograph per category for a catalog entry and stores it in a new folder, with its
 * author, license and source page. PhotoResearch::collect makes the folder and hands over to a
 * Search, which reads the NC State pages once and then works through the categories, asking
 * Wikimedia Commons and finally iNaturalist when earlier sources yield nothing. The parsers turn
 * each answer into PhotoCandidate lists, captionScore ranks them, and fetch downloads them under
 * one size, time and redirect policy. A failed page, search or download becomes a warning, so the
 * remaining categories still get their turn.
 */
#include "app/research/photo_research.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/net/http_client.h"
#include "app/net/url.h"
#include "app/platform/fs.h"
#include "app/research/html_document.h"
#include "app/research/url_resolve.h"
#include "edition_constants.h"

namespace hvl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUserAgent = "Halvenor/0.3 (personal botanical catalog)";
constexpr const char* kNoRights = "Rights not specified";
// Counts list positions, not downloads: a candidate skipped because its image is already in use
// still takes one of the seven.
constexpr size_t kTriesPerList = 7;
// Smaller bodies are passed over even when their leading bytes are those of a known image type.
constexpr size_t kMinImageBytes = 1000;
constexpr size_t kToolboxPages = 3;

using Row = std::array<std::vector<std::string_view>, 6>;

// Indexed like photoCategories(): whole, leaf, bark_stem, flower, fruit, propagation.
const Row& keywordsOf(std::string_view kind) {
  // Built on first use and kept for the whole run, so the returned reference stays valid. The
  // order inside a row is the contract: captionScore picks a list by the category's position in
  // photoCategories().
  static const std::map<std::string_view, Row> table = {
      {"Plant",
       {{{"whole plant", "overall", "habit", "specimen", "shrub", "tree", "landscape", "vine"},
         {"leaf", "leaves", "foliage"},
         {"bark", "stem", "branch", "trunk", "twig", "shoot"},
         {"flower", "bloom", "blossom", "inflorescence"},
         {"fruit", "berry", "berries", "seed pod", "capsule", "cone", "drupe"},
         {"cutting", "seedling", "rooting", "rooted", "germinat", "sowing", "propagat", "layering", "division",
          "transplant"}}}},
      {"Disease",
       {{{"disease", "infected", "symptom", "blight"},
         {"leaf", "leaves", "foliar"},
         {"stem", "root", "canker", "bark"},
         {"spore", "fungus", "mold", "pathogen"},
         {"fruit", "fruiting", "rot"},
         {"progression", "stage", "spread"}}}},
      {"Insect",
       {{{"adult", "insect", "beetle", "moth", "fly"},
         {"larva", "larvae", "nymph", "caterpillar"},
         {"egg", "eggs"},
         {"damage", "feeding", "chewing", "stippling"},
         {"host", "infestation", "colony"},
         {"life cycle", "life stage", "pupa"}}}},
      {"Weed",
       {{{"whole", "plant", "weed", "habit"},
         {"leaf", "leaves"},
         {"stem", "root", "rhizome"},
         {"flower", "bloom"},
         {"seed", "fruit"},
         {"seedling", "growth", "spread"}}}},
  };
  // An unknown kind is scored with the plant keywords instead of failing.
  auto it = table.find(kind);
  return it == table.end() ? table.at("Plant") : it->second;
}

using WordsRow = std::array<std::string_view, 6>;

// Extra search words for the Commons query, one per category in the same order as the keyword
// rows, with the same fallback to Plant.
const WordsRow& searchWordsOf(std::string_view kind) {
  static const std::map<std::string_view, WordsRow> table = {
      {"Plant", {"plant habit", "leaf leaves", "bark stem", "flowers", "fruit berries", "cuttings seedlings"}},
      {"Disease",
       {"disease symptoms plant", "leaf symptoms", "stem canker root", "pathogen signs", "fruit disease",
        "disease progression"}},
      {"Insect", {"adult insect", "larva nymph", "insect eggs", "feeding damage", "infestation", "life cycle"}},
      {"Weed", {"whole weed", "leaf foliage", "stem root", "flowers", "seeds fruit", "seedlings"}},
  };
  auto it = table.find(kind);
  return it == table.end() ? table.at("Plant") : it->second;
}

// The position serves as an index into the six-element rows above, so photoCategories() must keep
// that length and order. An unknown category gives nullopt, which callers turn into a zero score
// or an empty search phrase.
std::optional<size_t> categoryIndex(std::string_view category) {
  const auto& all = photoCategories();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == category) return i;
  return std::nullopt;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Upper-case letters do not count, so text has to be lower-cased before it is tested here.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-cased; everything but a-z, 0-9 becomes one blank per run.
std::string taxonWords(std::string_view text) {
  // A run at either end also leaves one blank: "(Acer) rubrum" becomes " acer rubrum". Callers
  // that compare whole names therefore pass the result through stripBlanks.
  std::string lowered = text::lower(text), out;
  bool blank = false;
  for (char c : lowered) {
    if (isAsciiAlnum(c)) {
      out += c;
      blank = false;
    } else if (!blank) {
      out += ' ';
      blank = true;
    }
  }
  return out;
}

std::string stripBlanks(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && text[a] == ' ') ++a;
  while (b > a && text[b - 1] == ' ') --b;
  return std::string(text.substr(a, b - a));
}

// Length of a final white-space run + "spp" or "spp." (any case), or 0.
size_t sppSuffixLength(std::string_view name) {
  // For "Acer spp." the length is 9; dropping the dot gives 8, the word starts at 5 and the blank
  // before it at 4, so the result is 5 and "Acer" remains.
  size_t end = name.size();
  if (end > 0 && name[end - 1] == '.') --end;
  if (end < 3) return 0;
  std::string word = text::asciiLower(name.substr(end - 3, 3));
  if (word != "spp") return 0;
  size_t start = end - 3;
  // The word needs white space before it, so neither a bare "spp" nor a name merely ending in
  // those letters counts as genus-level.
  if (start == 0 || !isBlank(name[start - 1])) return 0;
  while (start > 0 && isBlank(name[start - 1])) --start;
  return name.size() - start;
}

// Null reads as empty, a string comes back without quotes, and other values, such as a numeric
// observation id, go through jsonText.
std::string textOf(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return jsonText(value);
}

// A non-object, a missing key and a null all read as empty, so the parsers can treat optional
// members alike.
std::string memberText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : textOf(*it);
}

// The text of an HTML fragment, trimmed.
std::string fragmentText(std::string_view html) { return text::trim(HtmlDocument(html).text()); }

std::string orDefault(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

// Empty parts still add their blank, and only the ends are trimmed, so the middle may hold several
// blanks in a row.
std::string joinWords(std::initializer_list<std::string> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts.begin()[i];
  }
  return text::trim(out);
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerHost(const net::Url& url) { return text::asciiLower(url.host); }

// Besides the scheme, this refuses addresses that carry a user, a password or a port; both the
// image rule and the page redirect rule build on it.
bool plainHttps(const net::Url& url) { return url.scheme == "https" && !url.user && !url.password && !url.port; }

// An answer that is valid JSON but not an object is treated as a failure too, which
// collectCategory reports as an unavailable source.
Json decodeObject(const std::string& body) {
  Json value = parseJson(body, "Invalid JSON.");
  needFormat(value.is_object(), "Expected a JSON object.");
  return value;
}

// Only values are percent-encoded, so keys must already be fit for an address.
std::string query(std::initializer_list<std::pair<const char*, std::string>> params) {
  std::string out;
  for (const auto& [key, value] : params) {
    out += out.empty() ? "?" : "&";
    out += key;
    out += '=';
    out += net::percentEncode(value);
  }
  return out;
}

// Highest score first. The sort is stable, so equal scores keep the order the source gave them,
// which decides who falls within the first kTriesPerList.
void sortByScore(std::vector<PhotoCandidate>& list, const std::string& category, const std::string& kind) {
  std::stable_sort(list.begin(), list.end(), [&](const PhotoCandidate& a, const PhotoCandidate& b) {
    return PhotoResearch::captionScore(category, a.caption, kind) >
           PhotoResearch::captionScore(category, b.caption, kind);
  });
}

std::vector<PhotoCandidate> toolboxCandidates(const std::string& pageUrl, const HtmlDocument& document,
                                              const PhotoSourceHosts& hosts) {
  std::vector<PhotoCandidate> out;
  for (const auto& image : document.all("img")) {
    // The attribute holds an HTML fragment, so it is parsed again to separate the license link
    // from its wording.
    HtmlDocument license(image.attributeOr("data-license"));
    std::string licenseUrl = license.first("a").attributeOr("href");
    std::string licenseText = orDefault(text::trim(license.text()), kNoRights);

    std::string address;
    // Lazily loaded images often carry a placeholder in src, so the data attributes are asked
    // first. The first attribute present decides, even if it is blank, and a blank address drops
    // the image.
    for (const char* name : {"data-src", "data-original", "data-lazy-src", "src"})
      if (const char* value = image.attribute(name)) {
        address = text::trim(value);
        break;
      }
    if (address.empty()) continue;
    auto resolved = resolveUrl(pageUrl, address);
    // Rejecting foreign hosts here matters because fetch applies the image host rule to redirect
    // targets, not to the address it starts from.
    if (!resolved || !PhotoResearch::safePhotoUrl(*resolved, hosts)) continue;

    // The page may describe a picture in several places; all of them are joined, since each can
    // hold a keyword for captionScore.
    std::string figcaption;
    if (auto parent = image.parent()) figcaption = parent.firstDescendant("figcaption").text();
    std::string caption = joinWords(
        {image.attributeOr("data-caption"), image.attributeOr("alt"), image.attributeOr("title"), figcaption});
    std::string author = orDefault(text::trim(image.attributeOr("data-attrib")), ResearchPhoto::kUnknownAuthor);
    out.push_back(PhotoCandidate{*resolved, pageUrl, caption, author, licenseText, licenseUrl, "NC State"});
  }
  return out;
}

// One collect call's working state.
class Search {
 public:
  // The options are kept by reference and must outlive the object; the name, kind and folder are
  // owned.
  Search(std::string name, std::string kind, fs::path folder, const PhotoCollectOptions& options)
      : _name(std::move(name)), _kind(std::move(kind)), _folder(std::move(folder)), _options(options) {}

  PhotoResearchResult run(const std::vector<std::string>& sourceUrls);

 private:
  void readToolboxPages(const std::vector<std::string>& sourceUrls);
  void collectCategory(const std::string& category);
  bool tryCandidates(const std::vector<PhotoCandidate>& list, const std::string& category);
  std::vector<PhotoCandidate> commons(const std::string& category);
  std::vector<PhotoCandidate> inaturalist();
  bool saved(const std::string& category) const;
  int score(const std::string& category, const PhotoCandidate& c) const {
    return PhotoResearch::captionScore(category, c.caption, _kind);
  }

  std::string _name;
  std::string _kind;
  fs::path _folder;
  const PhotoCollectOptions& _options;
  const PhotoSourceHosts& _hosts = PhotoSourceHosts::edition();
  // Filled once by readToolboxPages and then scored anew for each category, so the pages are not
  // downloaded again.
  std::vector<PhotoCandidate> _toolbox;
  // Addresses of images already saved, which keeps one picture from standing for two categories.
  std::set<std::string> _usedImages;
  std::vector<ResearchPhoto> _photos;
  std::vector<std::string> _warnings;
};

// Meant for one call per object, because the photos and warnings are moved into the result.
PhotoResearchResult Search::run(const std::vector<std::string>& sourceUrls) {
  if (PhotoResearch::genusName(_name))
    _warnings.push_back(
        "This is a genus-level name. Photographs may depict different species within the genus and must be "
        "checked individually.");
  readToolboxPages(sourceUrls);
  const std::vector<std::string>& categories = _options.categories ? *_options.categories : photoCategories();
  // Unknown categories are left out of the total just as the loop below skips them, so the last
  // progress call reports done equal to total.
  int total = 0;
  for (const auto& c : categories)
    if (isPhotoCategory(c)) ++total;
  int done = 0;
  for (const auto& category : categories) {
    if (!isPhotoCategory(category)) continue;
    collectCategory(category);
    ++done;
    // Reported after each category whether or not a photograph was found.
    if (_options.onProgress) _options.onProgress(done, total);
  }
  return PhotoResearchResult{std::move(_photos), std::move(_warnings), _folder};
}

void Search::readToolboxPages(const std::vector<std::string>& sourceUrls) {
  std::vector<std::string> pages;
  // For plants the page address guessed from the name goes first, so cutting the list to
  // kToolboxPages cannot drop it; addresses given by the caller follow, without duplicates.
  if (_kind == "Plant") pages.push_back(PhotoResearch::toolboxPageUrl(_name, _hosts));
  const std::string prefix = "https://" + _hosts.toolbox + "/plants/";
  for (const auto& url : sourceUrls)
    if (text::startsWith(url, prefix) && std::find(pages.begin(), pages.end(), url) == pages.end())
      pages.push_back(url);
  if (pages.size() > kToolboxPages) pages.resize(kToolboxPages);
  for (const auto& page : pages) {
    // The try block sits inside the loop so that one missing page costs a warning and not the
    // pages after it.
    try {
      std::string body = PhotoResearch::fetch(page, PhotoResearch::FetchKind::page, _options.limits, _hosts);
      HtmlDocument document(body);
      // A guessed or supplied address may lead to another plant's page; its pictures are used only
      // if the title names the wanted taxon.
      if (!PhotoResearch::exactTaxon(_name, document.first("title").text())) continue;
      for (auto& candidate : toolboxCandidates(page, document, _hosts)) _toolbox.push_back(std::move(candidate));
    } catch (...) {
      _warnings.push_back("NC State photo page unavailable: " + describeFailure(std::current_exception()));
    }
  }
}

bool Search::saved(const std::string& category) const {
  return std::any_of(_photos.begin(), _photos.end(), [&](const ResearchPhoto& p) { return p.category == category; });
}

// Tries the sources in a fixed order and stops at the first saved photograph: NC State, Commons,
// then iNaturalist for whole specimens only. Apart from "whole", a category takes only candidates
// whose caption scores above zero.
void Search::collectCategory(const std::string& category) {
  std::vector<PhotoCandidate> offered;
  for (const auto& c : _toolbox)
    if (score(category, c) > 0) offered.push_back(c);
  // Pictures without a fitting keyword are still acceptable as a general view. They score zero, so
  // the sort leaves them behind those that do match.
  if (category == "whole")
    for (const auto& c : _toolbox)
      if (score(category, c) == 0) offered.push_back(c);
  sortByScore(offered, category, _kind);
  bool found = tryCandidates(offered, category);

  if (!found) {
    try {
      auto list = commons(category);
      // The search can return files whose captions never mention the wanted part; they are removed
      // before they can use up the tries.
      if (category != "whole")
        list.erase(
            std::remove_if(list.begin(), list.end(), [&](const PhotoCandidate& c) { return score(category, c) == 0; }),
            list.end());
      sortByScore(list, category, _kind);
      found = tryCandidates(list, category);
    } catch (...) {
      _warnings.push_back("Wikimedia Commons " + category +
                          " search unavailable: " + describeFailure(std::current_exception()));
    }
  }

  // Diseases have no such fallback. The saved() test covers a category list that names "whole"
  // twice: a photograph from the first round makes another observation unnecessary.
  if (!found && category == "whole" && !saved("whole") && (_kind == "Plant" || _kind == "Weed" || _kind == "Insect")) {
    try {
      if (tryCandidates(inaturalist(), category)) {
        found = true;
        _warnings.push_back(
            "iNaturalist observation selected for whole plant; review the photograph before accepting.");
      }
    } catch (...) {
      _warnings.push_back("iNaturalist fallback unavailable: " + describeFailure(std::current_exception()));
    }
  }

  if (!saved(category))
    _warnings.push_back("No suitable " + category + " photograph found. Add one manually if available.");
}

// Saves the first usable candidate and returns true; false means that none of the positions looked
// at gave a picture. The list must already be sorted, since later entries are not reached.
bool Search::tryCandidates(const std::vector<PhotoCandidate>& list, const std::string& category) {
  size_t count = std::min(list.size(), kTriesPerList);
  for (size_t i = 0; i < count; ++i) {
    const PhotoCandidate& candidate = list[i];
    if (_usedImages.count(candidate.imageUrl)) continue;
    try {
      std::string bytes =
          PhotoResearch::fetch(candidate.imageUrl, PhotoResearch::FetchKind::image, _options.limits, _hosts);
      // The type comes from the bytes and not from the address or a header, so an HTML error page
      // sent with status 200 is passed over without a warning.
      auto extension = PhotoResearch::extensionForBytes(bytes);
      if (!extension || bytes.size() < kMinImageBytes) continue;
      fs::path file = _folder / (category + "." + *extension);
      std::error_code ec;
      fs::remove(file, ec);  // a name of this search's own folder: replaced, not kept
      platform::createExclusive(file, bytes);
      // Only "whole" lets zero scores through, so this warning concerns general views whose
      // caption holds none of the keywords.
      if (score(category, candidate) == 0)
        _warnings.push_back("The " + category + " candidate from " + candidate.source +
                            " has no part-specific description; verify its identity visually before saving.");
      // Recorded only after the file is written, so each listed photograph had its file on disk. A
      // failure before this point goes to the catch block and on to the next candidate.
      _photos.push_back(ResearchPhoto{category, candidate.imageUrl, candidate.pageUrl, candidate.author,
                                      candidate.license, candidate.licenseUrl, file, *extension});
      _usedImages.insert(candidate.imageUrl);
      return true;
    } catch (...) {
      _warnings.push_back("Unable to download " + category + " candidate from " + candidate.source + ": " +
                          describeFailure(std::current_exception()));
    }
  }
  return false;
}

std::vector<PhotoCandidate> Search::commons(const std::string& category) {
  std::string url = PhotoResearch::commonsQueryUrl(_name, category, _kind, _hosts);
  Json answer = decodeObject(PhotoResearch::fetch(url, PhotoResearch::FetchKind::page, _options.limits, _hosts));
  return PhotoResearch::parseCommons(_name, answer, url, _hosts);
}

std::vector<PhotoCandidate> Search::inaturalist() {
  std::string url = PhotoResearch::inaturalistQueryUrl(_name, _hosts);
  Json answer = decodeObject(PhotoResearch::fetch(url, PhotoResearch::FetchKind::page, _options.limits, _hosts));
  return PhotoResearch::parseINaturalist(_name, answer, url, _hosts);
}

// A new folder "ai-images-<micros>" in `parent`; a name already taken moves
// on by a microsecond, so two searches never share a folder.
fs::path makeFolder(const fs::path& parent, const Clock& clock) {
  fs::create_directories(parent);
  // If the folder for stamp 500 exists, 501 is tried next, and so on up to 1000 steps further.
  Micros stamp = clock.now();
  for (int attempt = 0;; ++attempt, ++stamp) {
    fs::path folder = parent / ("ai-images-" + std::to_string(stamp));
    std::error_code ec;
    // Creating the folder is itself the test for a free name: false without an error code means it
    // already existed. A check beforehand would leave a gap in which another search could take it.
    if (fs::create_directory(folder, ec)) return folder;
    if (ec || attempt >= 1000)
      throw FileSystemError("Cannot create the photo folder.", folder.string(), ec ? ec.value() : EEXIST);
  }
}

}  // namespace

// Filled by position, so the order here must follow the member order of PhotoSourceHosts. The
// object lives until the program ends, which lets Search keep a reference.
const PhotoSourceHosts& PhotoSourceHosts::edition() {
  static const PhotoSourceHosts hosts{
      std::string(edition::photoToolboxHost),    std::string(edition::photoNcsuDomain),
      std::string(edition::photoCommonsHost),    std::string(edition::photoCommonsUploadHost),
      std::string(edition::photoInatApiHost),    std::string(edition::photoInatWebHost),
      std::string(edition::photoInatStaticHost), std::string(edition::photoInatOpenDataHost)};
  return hosts;
}

PhotoResearchResult PhotoResearch::collect(const std::string& latinName, const std::vector<std::string>& sourceUrls,
                                           const std::filesystem::path& parent, const PhotoCollectOptions& options) {
  const Clock& clock = options.clock ? *options.clock : systemClock();
  // The folder is made before any download and stays even if no photograph is found. Failure to
  // create it is thrown to the caller, unlike source failures, which end up as warnings.
  fs::path folder = makeFolder(parent, clock);
  Search search(latinName, options.entryKind, folder, options);
  return search.run(sourceUrls);
}

// Returns the body of a 200 answer, following redirects itself, and throws in the other cases.
// Image callers must have checked the first address with safePhotoUrl, as the candidate parsers
// do.
std::string PhotoResearch::fetch(const std::string& url, FetchKind kind, const PhotoFetchLimits& limits,
                                 const PhotoSourceHosts& hosts) {
  auto firstUrl = net::parseUrl(url);
  if (!firstUrl) throw ArgumentError("Invalid photo source address: " + url);
  const std::string firstHost = lowerHost(*firstUrl);
  // An image may move between the permitted image hosts, whereas a page or API answer must stay on
  // the host it was first asked from.
  auto hopAllowed = [&](const std::string& next) {
    if (kind == FetchKind::image) return safePhotoUrl(next, hosts);
    auto parsed = net::parseUrl(next);
    return parsed && plainHttps(*parsed) && lowerHost(*parsed) == firstHost;
  };

  // A fresh client for each fetch, closed when it goes, whatever the outcome.
  net::HttpClient client;
  const Micros start = steadyMicros();
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    // The deadline covers the whole chain of redirects. With a limit of 30 seconds and 12 already
    // spent, the next hop gets 18, and its wait for headers is capped at that as well.
    Micros left = limits.deadline - (steadyMicros() - start);
    if (left <= 0) throw TimeoutError("The download did not complete within its time limit.", limits.deadline);
    net::HttpRequest request;
    request.url = current;
    request.headers = {{"User-Agent", kUserAgent}};
    request.maxRedirects = 0;  // each hop is checked here before it is followed
    net::HttpOptions options;
    options.deadline = left;
    options.headersTimeout = std::min(limits.responseTimeout, left);

    std::optional<std::string> location;
    std::string body;
    auto onHead = [&](const net::HttpResponseHead& head) {
      // A redirect status without a Location header leaves this unset and falls through to the
      // status check, where it fails as an ordinary HTTP error.
      if (redirectStatus(head.status)) location = net::headerValue(head.headers, "Location");
      if (location) return;
      if (head.status != 200) throw HttpException("HTTP " + std::to_string(head.status), current);
      // Refuses an oversized answer before its body is read. The length may be missing or wrong,
      // so onChunk counts the bytes as well.
      if (head.contentLength && *head.contentLength > limits.maxBytes) throw FormatError("Image or page too large.");
    };
    auto onChunk = [&](std::string_view chunk) {
      // The body of a redirect is of no use, so reading stops here.
      if (location) return false;
      // Cut while reading: the byte past the limit is never kept.
      if (body.size() + chunk.size() > limits.maxBytes) throw FormatError("Download exceeds 12 MB.");
      body.append(chunk);
      return true;
    };
    client.send(request, options, onHead, onChunk);
    if (!location) return body;

    // The count starts at zero, so a limit of 3 allows three redirects and thus four requests.
    if (redirects >= limits.maxRedirects) throw HttpException("Redirect limit exceeded", current);
    // Location may be relative, so it is resolved against the current hop and not against the
    // first address.
    auto next = resolveUrl(current, *location);
    if (!next || !hopAllowed(*next)) throw HttpException("Redirect rejected", current);
    current = *next;
  }
}

bool PhotoResearch::safePhotoUrl(std::string_view url, const PhotoSourceHosts& hosts) {
  auto parsed = net::parseUrl(url);
  if (!parsed || !plainHttps(*parsed)) return false;
  std::string host = lowerHost(*parsed);
  // An empty host must not get as far as the comparisons, where it would equal any host setting
  // left empty.
  if (host.empty()) return false;
  if (host == hosts.toolbox || host == hosts.commonsUpload || host == hosts.inatStatic || host == hosts.inatOpenData)
    return true;
  // The dot in front makes this match real subdomains only: a host that merely ends in the same
  // letters fails, and so does the bare domain.
  return !hosts.ncsuDomain.empty() && text::endsWith(host, "." + hosts.ncsuDomain);
}

// Tests whether a text names the taxon, ignoring case and punctuation. For "Acer spp." the genus
// alone has to appear as a whole word, so "Acer rubrum" passes; for other names the full phrase
// must occur somewhere in the text.
bool PhotoResearch::exactTaxon(std::string_view name, std::string_view text) {
  std::string wanted = stripBlanks(taxonWords(name));
  std::string words = taxonWords(text);
  if (text::endsWith(wanted, " spp")) {
    std::string genus = wanted.substr(0, wanted.find(' '));
    size_t pos = 0;
    // The bound keeps pos within the string, because compare throws when its start lies beyond the
    // end.
    while (pos <= words.size()) {
      size_t end = words.find(' ', pos);
      if (end == std::string::npos) end = words.size();
      if (words.compare(pos, end - pos, genus) == 0 && end - pos == genus.size()) return true;
      pos = end + 1;
    }
    return false;
  }
  return !wanted.empty() && words.find(wanted) != std::string::npos;
}

// Adds 5 for each keyword phrase and 2 for each single word found, each counted once. "Whole
// plant, habit" as a Plant's "whole" gives 5 + 2 = 7. Keywords match inside longer words, which is
// how "germinat" also finds "germination".
int PhotoResearch::captionScore(std::string_view category, std::string_view caption, std::string_view kind) {
  auto index = categoryIndex(category);
  if (!index) return 0;
  std::string lowered = text::lower(caption);
  int score = 0;
  for (std::string_view keyword : keywordsOf(kind)[*index])
    if (lowered.find(keyword) != std::string::npos) score += keyword.find(' ') != std::string_view::npos ? 5 : 2;
  return score;
}

std::optional<std::string> PhotoResearch::extensionForBytes(std::string_view bytes) {
  // The WEBP test reads bytes 8 to 11, so twelve bytes are the least that can be judged.
  if (bytes.size() < 12) return std::nullopt;
  // Plain char may be signed, in which case a byte of 255 would compare as -1; the cast prevents
  // that.
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (at(0) == 255 && at(1) == 216 && at(2) == 255) return "jpg";
  if (at(0) == 137 && at(1) == 80 && at(2) == 78 && at(3) == 71) return "png";
  if (bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

std::string PhotoResearch::withoutSpp(std::string_view name) {
  return std::string(name.substr(0, name.size() - sppSuffixLength(name)));
}

bool PhotoResearch::genusName(std::string_view name) { return sppSuffixLength(name) > 0; }

std::string PhotoResearch::slug(std::string_view name) {
  // Trimming comes first because the "spp" suffix is recognised only at the very end of the name.
  std::string lowered = text::lower(withoutSpp(text::trim(name))), out;
  for (char c : lowered) {
    if (isAsciiAlnum(c))
      out += c;
    else if (out.empty() || out.back() != '-')
      out += '-';
  }
  // Runs were already reduced to one dash, so removing a single one at each end is enough: "Acer
  // rubrum 'Red'" becomes "acer-rubrum-red".
  if (!out.empty() && out.front() == '-') out.erase(0, 1);
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string PhotoResearch::toolboxPageUrl(std::string_view name, const PhotoSourceHosts& hosts) {
  return "https://" + hosts.toolbox + "/plants/" + slug(name) + "/";
}

std::string PhotoResearch::commonsQueryUrl(std::string_view name, std::string_view category, std::string_view kind,
                                           const PhotoSourceHosts& hosts) {
  auto index = categoryIndex(category);
  std::string words = index ? std::string(searchWordsOf(kind)[*index]) : std::string();
  // The name is quoted so that it is searched as a phrase: "Acer spp." with "leaf" for a Plant
  // asks for "Acer" leaf leaves. Twelve results leave room for parseCommons and the score filter
  // to drop some before the seven tries. The iiurlwidth value is what makes the answer include the
  // scaled thumburl.
  return "https://" + hosts.commons + "/w/api.php" +
         query({{"action", "query"},
                {"format", "json"},
                {"generator", "search"},
                {"gsrsearch", "\"" + withoutSpp(name) + "\" " + words},
                {"gsrnamespace", "6"},
                {"gsrlimit", "12"},
                {"prop", "imageinfo"},
                {"iiprop", "url|extmetadata"},
                {"iiurlwidth", "1200"}});
}

std::string PhotoResearch::inaturalistQueryUrl(std::string_view name, const PhotoSourceHosts& hosts) {
  // The suffix is removed because the service looks up a taxon name, and "spp." is not part of
  // one.
  return "https://" + hosts.inatApi + "/v1/observations" +
         query(
             {{"taxon_name", withoutSpp(name)}, {"quality_grade", "research"}, {"photos", "true"}, {"per_page", "15"}});
}

// Does not compare the page title with a taxon; readToolboxPages makes that check before it uses
// the same helper.
std::vector<PhotoCandidate> PhotoResearch::parseNC(const std::string& pageUrl, std::string_view html,
                                                   const PhotoSourceHosts& hosts) {
  return toolboxCandidates(pageUrl, HtmlDocument(html), hosts);
}

// Members that are missing or of the wrong shape skip the page, or give an empty list, instead of
// raising an error. Each file must name the taxon in its title or description and lie on a
// permitted image host.
std::vector<PhotoCandidate> PhotoResearch::parseCommons(std::string_view name, const Json& answer,
                                                        const std::string& queryUrl, const PhotoSourceHosts& hosts) {
  std::vector<PhotoCandidate> out;
  if (!answer.is_object()) return out;
  auto queryIt = answer.find("query");
  if (queryIt == answer.end() || !queryIt->is_object()) return out;
  auto pagesIt = queryIt->find("pages");
  // Both shapes are accepted, pages keyed by id or a plain array; the loop visits the values
  // either way.
  if (pagesIt == queryIt->end() || !(pagesIt->is_object() || pagesIt->is_array())) return out;
  for (const auto& page : *pagesIt) {
    if (!page.is_object()) continue;
    auto infoIt = page.find("imageinfo");
    if (infoIt == page.end() || !infoIt->is_array() || infoIt->empty()) continue;
    const Json& info = infoIt->front();
    if (!info.is_object()) continue;
    Json metadata = info.contains("extmetadata") && info["extmetadata"].is_object() ? info["extmetadata"] : Json();
    // The metadata values can contain HTML, such as a link around the artist's name, so they are
    // reduced to plain text.
    auto meta = [&](const char* key) {
      if (!metadata.is_object() || !metadata.contains(key)) return std::string();
      return fragmentText(memberText(metadata[key], "value"));
    };

    std::string caption = memberText(page, "title") + " " + meta("ImageDescription");
    if (!exactTaxon(name, caption)) continue;
    // The scaled picture is preferred to the original, which may exceed the download limit.
    std::string image = memberText(info, "thumburl");
    if (image.empty()) image = memberText(info, "url");
    if (!safePhotoUrl(image, hosts)) continue;
    std::string pageUrl = memberText(info, "descriptionurl");
    // Without a description page, the query address stands in, so the photograph keeps a trace of
    // where it came from.
    if (pageUrl.empty()) pageUrl = queryUrl;
    out.push_back(PhotoCandidate{image, pageUrl, caption, orDefault(meta("Artist"), ResearchPhoto::kUnknownAuthor),
                                 orDefault(meta("LicenseShortName"), kNoRights), meta("LicenseUrl"),
                                 "Wikimedia Commons"});
  }
  return out;
}

std::vector<PhotoCandidate> PhotoResearch::parseINaturalist(std::string_view name, const Json& answer,
                                                            const std::string& queryUrl,
                                                            const PhotoSourceHosts& hosts) {
  std::vector<PhotoCandidate> out;
  if (!answer.is_object()) return out;
  auto resultsIt = answer.find("results");
  if (resultsIt == answer.end() || !resultsIt->is_array()) return out;
  const bool genus = text::lower(name).find("spp") != std::string::npos;
  // Observations get this fixed caption since no description is read from them. Its "whole plant"
  // earns at least 5 points for a Plant, so tryCandidates adds no warning of its own and
  // collectCategory adds one instead.
  const std::string caption = std::string(name) + " observation photo — whole plant must be verified visually";
  for (const auto& observation : *resultsIt) {
    if (!observation.is_object()) continue;
    auto taxonIt = observation.find("taxon");
    if (taxonIt == observation.end() || !taxonIt->is_object()) continue;
    std::string taxonName = memberText(*taxonIt, "name");
    if (!exactTaxon(name, taxonName)) continue;
    // exactTaxon accepts a name inside a longer one, so "Acer rubrum" would also admit "Acer
    // rubrum trilobum". For a species the two names must be equal; for a genus any member will do.
    if (!genus && stripBlanks(taxonWords(taxonName)) != stripBlanks(taxonWords(name))) continue;

    std::string pageUrl = queryUrl;
    if (observation.contains("id") && !observation["id"].is_null())
      pageUrl = "https://" + hosts.inatWeb + "/observations/" + textOf(observation["id"]);
    auto photosIt = observation.find("photos");
    if (photosIt == observation.end() || !photosIt->is_array()) continue;
    // At most two photos per observation, so that one observation with many pictures does not use
    // up all the tries.
    for (size_t i = 0; i < std::min<size_t>(2, photosIt->size()); ++i) {
      const Json& photo = (*photosIt)[i];
      if (!photo.is_object()) continue;
      std::string image = memberText(photo, "url");
      // The answer links to the small square version; changing that part of the path selects a
      // larger one. The 8 is the length of "/square.", and an address without it stays unchanged.
      if (auto at = image.find("/square."); at != std::string::npos) image.replace(at, 8, "/medium.");
      if (!safePhotoUrl(image, hosts)) continue;
      std::string author = orDefault(memberText(photo, "attribution"), ResearchPhoto::kUnknownAuthor);
      out.push_back(PhotoCandidate{image, pageUrl, caption, author,
                                   orDefault(memberText(photo, "license_code"), "All rights reserved / not specified"),
                                   "", "iNaturalist"});
    }
  }
  return out;
}

}  // namespace hvl
