#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/nas_standin.h"

namespace hvl::peers {

// Real image files, made here so that no binary is checked in. The pixels
// depend on `seed`; at 160 x 120 pixels or more each is over 1,000 bytes.
std::string makeJpeg(int width, int height, uint32_t seed);  // baseline JFIF, one flat colour per 8 x 8 block
std::string makePng(int width, int height, uint32_t seed);   // 8-bit RGB, stored deflate
std::string makeWebp(int width, int height, uint32_t seed);  // lossless, two greens in a pattern

// One scripted answer.
struct PhotoReply {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  std::optional<std::string> location;  // sent as Location (give a 3xx status)
  // Streamed in chunks without a Content-Length.
  bool chunked = false;
  // A Content-Length of this many bytes; the body is sent, then the
  // connection is closed if it was shorter.
  std::optional<uint64_t> declaredLength;
  // A body of this many bytes: `body` followed by filler, made while sending
  // (so a huge one costs no memory). Streamed like `chunked`.
  std::optional<uint64_t> generatedBytes;
  size_t chunkBytes = 16384;
  int64_t dripMicros = 0;  // pause before each chunk

  static PhotoReply html(std::string body);
  static PhotoReply json(std::string body);
  static PhotoReply image(std::string bytes, std::string contentType = "image/jpeg");
  static PhotoReply redirect(std::string location, int status = 302);
  static PhotoReply failure(int status);
};

// One request as the photo hosts saw it.
struct PhotoRequest {
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
  std::string userAgent;
};

// The three photo sources and their image hosts, on a stand-in frame (which
// must serve a certificate for hostNames()):
// - the plant toolbox: pages under /plants/<slug>/, 404 for unknown plants;
// - the Commons MediaWiki API at /w/api.php: checks the search request and
//   answers generator=search results with `query.pages` keyed by page id in
//   result order (an empty answer without `query` when nothing matches);
// - the iNaturalist API at /v1/observations: checks the request and answers
//   observations (none for unknown taxa);
// - image hosts: whatever was scripted, 404 otherwise.
// A Commons or iNaturalist request without a User-Agent gets 403, as the real
// services do.
class PhotoSources {
 public:
  // A host outside the image allow-list, for images that must be refused.
  static constexpr const char* kForeignHost = "images.hvl.test";
  // A host inside the university domain other than the toolbox site.
  static std::string universityImageHost();
  // Every host these sources answer for.
  static std::vector<std::string> hostNames();

  explicit PhotoSources(NasStandin& server);
  ~PhotoSources();
  PhotoSources(const PhotoSources&) = delete;
  PhotoSources& operator=(const PhotoSources&) = delete;

  // Any path on any of the hosts; takes precedence over everything below.
  void serve(const std::string& host, const std::string& path, PhotoReply reply);
  void toolboxPage(const std::string& slug, const std::string& html);
  // The answer to one `gsrsearch` text.
  void commons(const std::string& search, PhotoReply reply);
  // The answer to one `taxon_name`.
  void observations(const std::string& taxonName, PhotoReply reply);
  // Answers every plant, search and taxon with fictitious pages, files and
  // observations whose images are generated on request. Scripted answers
  // still take precedence.
  void enableDemo();

  std::vector<PhotoRequest> requests() const;
  std::vector<PhotoRequest> requestsTo(const std::string& host) const;
  // Body bytes sent so far for one host and path (streamed answers count as
  // they go).
  uint64_t bytesSent(const std::string& host, const std::string& path) const;
  // Ends drips and streams so the server can stop.
  void release();

  // Material in the sources' own formats.
  struct PageImage {
    std::string address;
    std::string attribute = "data-src";  // where the address is written
    std::string alt;
    std::string title;
    std::string dataCaption;
    std::string figcaption;   // inside a <figure> around the image
    std::string attribution;  // data-attrib
    std::string licenseHtml;  // data-license
  };
  static std::string toolboxHtml(const std::string& title, const std::vector<PageImage>& images);
  struct CommonsFile {
    std::string title;  // "File:..."
    std::string thumbUrl;
    std::string url;
    std::string descriptionUrl;
    std::string descriptionHtml;
    std::string artistHtml;
    std::string licenseShortName;
    std::string licenseUrl;
  };
  static std::string commonsJson(const std::vector<CommonsFile>& files);
  struct ObservationPhoto {
    std::string url;  // as the API gives it (a "/square." address)
    std::optional<std::string> attribution;
    std::optional<std::string> licenseCode;
  };
  struct Observation {
    std::optional<int64_t> id;
    std::string taxonName;
    std::vector<ObservationPhoto> photos;
  };
  static std::string observationsJson(const std::vector<Observation>& observations);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<PhotoReply> scripted(const std::string& host, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& query);
  std::optional<PhotoReply> demo(const std::string& host, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& query) const;
  void send(const std::string& key, const PhotoReply& reply, httplib::Response& res);

  // What streaming answers touch: shared with their providers, which the
  // server may run a little past this object.
  struct Streams {
    std::mutex mutex;
    std::map<std::string, uint64_t> sent;
    std::atomic<bool> released{false};
  };

  mutable std::mutex _mutex;
  std::map<std::string, PhotoReply> _replies;  // host + path, or host + path + "?" + selector
  std::vector<PhotoRequest> _requests;
  bool _demo = false;
  std::shared_ptr<Streams> _streams = std::make_shared<Streams>();
};

}  // namespace hvl::peers
