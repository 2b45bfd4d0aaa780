#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hvl::net {

// An address split by libcurl's URL parser. Parts that the text does not give
// are none; `port` is the port as written (a written default port included).
struct Url {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // as written: curl keeps the case, so compare lower-cased
  std::optional<std::string> port;
  std::string path;  // "/" when the text gives none
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool pathWritten = true;  // false when the text gives no path at all ("https://host")

  // Scheme's default port when none is written, else the written one.
  int effectivePort() const;
  // True when the written port is absent or the scheme's default.
  bool defaultPort() const;
  // scheme://host[:port]/ -- the origin with path "/".
  std::string origin() const;
  // The whole address as curl writes it.
  std::string text() const;
};

// Parses an absolute address with a scheme; none when curl refuses it.
std::optional<Url> parseUrl(std::string_view text);

// Percent-encodes one path segment or query value (RFC 3986 unreserved kept).
std::string percentEncode(std::string_view text);

}  // namespace hvl::net
