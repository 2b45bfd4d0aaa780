/*
 * Builds a request whose headers have unique names and whose body is shared, and derives a digest
 * from its contents.
 */
#include "app/sync/publication_request.h"

#include "app/base/encoding.h"
#include "app/base/json.h"
#include "app/base/sha256.h"

namespace hvl {

PublicationRequest::PublicationRequest(std::string method, std::string path, const net::Headers& headers,
                                       std::string body)
    : PublicationRequest(std::move(method), std::move(path), headers,
                         std::make_shared<const std::string>(std::move(body))) {}

// A null body becomes an empty string, so body() and identity() can dereference it unchecked.
PublicationRequest::PublicationRequest(std::string method, std::string path, const net::Headers& headers,
                                       std::shared_ptr<const std::string> body)
    : _method(std::move(method)),
      _path(std::move(path)),
      _body(body ? std::move(body) : std::make_shared<const std::string>()) {
  for (const auto& header : headers) {
    // Names compare exactly, case included: A=1, B=2, A=3 gives A=3, B=2.
    bool replaced = false;
    for (auto& kept : _headers) {
      if (kept.name == header.name) {
        kept.value = header.value;
        replaced = true;
      }
    }
    if (!replaced) _headers.push_back(header);
  }
}

std::string PublicationRequest::identity() const {
  Json headers = Json::object();
  for (const auto& header : _headers) headers[header.name] = header.value;
  // Base64 lets arbitrary body bytes stand in JSON text. Changing this layout would change the
  // identities that recorded answers are bound to.
  Json form = Json::array({_method, _path, headers, base64Encode(*_body)});
  return sha256Hex(jsonText(form));
}

}  // namespace hvl
