#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/net/http_client.h"

namespace hvl {

// One prepared publication request as the publication plan produces it. The
// identity binds a recorded server answer to the request it answers, so it
// covers the method, the path, the headers in their order and the body.
class PublicationRequest {
 public:
  // Header names are kept as given; a name given twice keeps its first place
  // and its last value, as a map would.
  PublicationRequest(std::string method, std::string path, const net::Headers& headers = {}, std::string body = {});
  // The same with a body shared, not copied: a chunk is sent and then
  // rebuilt to bind its response from the same bytes.
  PublicationRequest(std::string method, std::string path, const net::Headers& headers,
                     std::shared_ptr<const std::string> body);

  const std::string& method() const { return _method; }
  const std::string& path() const { return _path; }
  const net::Headers& headers() const { return _headers; }
  const std::string& body() const { return *_body; }

  // SHA-256 (lowercase hex) of the compact JSON array of the method, the
  // path, the headers as an object in their order and the body in Base64.
  std::string identity() const;

 private:
  std::string _method;
  std::string _path;
  net::Headers _headers;
  std::shared_ptr<const std::string> _body;
};

}  // namespace hvl
