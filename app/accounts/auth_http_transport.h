#pragma once

#include <cstdint>
#include <string>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/net/http_client.h"

namespace hvl {

struct BoundedAuthResponse {
  int statusCode = 0;
  net::Headers headers;
  std::string body;
};

// One exchange with the authentication service: redirects never followed, at
// most maxBytes of answer, one deadline (`timeout`) over the whole exchange.
//   maxBytes <= 0                 -> ArgumentError
//   a 3xx answer                  -> FormatError (redirect message)
//   declared or streamed body over maxBytes -> FormatError (size message),
//                                    the declared length before any body byte
//   deadline passed               -> TimeoutError of the client
//   network or TLS failure        -> the client's HttpException, unchanged
BoundedAuthResponse sendBoundedAuthRequest(net::HttpClient& client, const net::HttpRequest& request, int64_t maxBytes,
                                           Micros timeout);

// The answer as a JSON object: the body decoded by its Content-Type (UTF-8
// for application/json without a charset, the named charset when given,
// ISO-8859-1 otherwise) and parsed; an empty object when decoding or parsing
// fails or the value is not an object.
Json decodeAnswerObject(const BoundedAuthResponse& response);

}  // namespace hvl
