#include "app/net/url.h"

#include <curl/curl.h>

#include <memory>

#include "app/base/text.h"

namespace hvl::net {
namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

int defaultPortOf(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

}  // namespace

int Url::effectivePort() const {
  if (port) {
    try {
      return std::stoi(*port);
    } catch (...) {
      return -1;
    }
  }
  return defaultPortOf(scheme);
}

bool Url::defaultPort() const { return !port || effectivePort() == defaultPortOf(scheme); }

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port && !defaultPort()) out += ":" + *port;
  return out + "/";
}

std::string Url::text() const {
  std::string out = scheme + "://";
  if (user) {
    out += *user;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + *port;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  // curl accepts surrounding white space and control characters in places;
  // an address here is taken only exactly as written.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  UrlHandle handle;
  if (!handle.h) return std::nullopt;
  std::string copy(text);
  if (curl_url_set(handle.h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  Url url;
  auto scheme = part(handle.h, CURLUPART_SCHEME);
  auto host = part(handle.h, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  url.scheme = text::asciiLower(*scheme);
  url.host = *host;
  url.user = part(handle.h, CURLUPART_USER);
  url.password = part(handle.h, CURLUPART_PASSWORD);
  url.port = part(handle.h, CURLUPART_PORT);
  url.path = part(handle.h, CURLUPART_PATH).value_or("/");
  if (url.path.empty()) url.path = "/";
  url.query = part(handle.h, CURLUPART_QUERY);
  url.fragment = part(handle.h, CURLUPART_FRAGMENT);
  size_t authority = text.find("://");
  if (authority != std::string_view::npos) {
    size_t end = text.find_first_of("/?#", authority + 3);
    url.pathWritten = end != std::string_view::npos && text[end] == '/';
  }
  // curl drops an empty "?" or "#"; they still count as given.
  size_t hash = text.find('#');
  std::string_view beforeFragment = text.substr(0, hash);
  if (!url.query && beforeFragment.find('?') != std::string_view::npos) url.query = "";
  if (!url.fragment && hash != std::string_view::npos) url.fragment = "";
  return url;
}

std::string percentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace hvl::net
