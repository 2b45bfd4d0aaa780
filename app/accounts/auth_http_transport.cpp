/*
 * Sends one HTTP request with a cap on the answer's size, then reads the collected answer as a
 * JSON object. The head callback judges status and declared length before the body callback
 * gathers chunks, and an exception from either ends the exchange. Decoding is lenient where
 * sending is strict: an unreadable body becomes an empty object, and the caller judges it by
 * status and fields.
 */
#include "app/accounts/auth_http_transport.h"

#include "app/base/errors.h"
#include "app/base/text.h"

namespace hvl {

namespace {

const char* kRedirected = "The authentication server redirected unexpectedly. Check the saved HTTPS connection.";
const char* kTooLarge = "Authentication response exceeded its size limit.";

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each Latin-1 byte is its own code point, so bytes from 0x80 up need two UTF-8 bytes: 0xE9
  // becomes 0xC3 0xA9.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The body as UTF-8 text, or none when it cannot be decoded.
std::optional<std::string> decodeBody(const BoundedAuthResponse& response) {
  std::string contentType = net::headerValue(response.headers, "content-type").value_or("");
  std::string media = text::asciiLower(text::trim(contentType.substr(0, contentType.find(';'))));
  std::optional<std::string> charset;
  size_t at = contentType.find(';');
  // Walks the parameters after the media type; if charset appears twice, the last one counts.
  // Quotes and letter case are removed, so charset="UTF-8" gives utf-8.
  while (at != std::string::npos) {
    size_t next = contentType.find(';', at + 1);
    std::string param = contentType.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    size_t eq = param.find('=');
    if (eq != std::string::npos && text::asciiLower(text::trim(param.substr(0, eq))) == "charset") {
      std::string value = text::trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      charset = text::asciiLower(value);
    }
    at = next;
  }
  bool utf8 = charset ? (*charset == "utf-8" || *charset == "utf8") : media == "application/json";
  if (utf8) {
    if (!text::isValidUtf8(response.body)) return std::nullopt;
    return response.body;
  }
  if (charset && (*charset == "us-ascii" || *charset == "ascii")) {
    for (unsigned char c : response.body)
      if (c > 0x7F) return std::nullopt;
    return response.body;
  }
  // ISO-8859-1 by name, and the fallback for every other charset.
  return latin1ToUtf8(response.body);
}

}  // namespace

BoundedAuthResponse sendBoundedAuthRequest(net::HttpClient& client, const net::HttpRequest& request, int64_t maxBytes,
                                           Micros timeout) {
  if (maxBytes <= 0) throw ArgumentError("maxBytes must be greater than 0.");
  // The caller's request is const, so the redirect limit is set on a copy.
  net::HttpRequest exchange = request;
  exchange.maxRedirects = 0;
  net::HttpOptions options;
  options.deadline = timeout;

  BoundedAuthResponse response;
  const uint64_t limit = uint64_t(maxBytes);
  client.send(
      exchange, options,
      [&](const net::HttpResponseHead& head) {
        if (head.status >= 300 && head.status <= 399) throw FormatError(kRedirected);
        if (head.contentLength && *head.contentLength > limit) throw FormatError(kTooLarge);
        response.statusCode = head.status;
        response.headers = head.headers;
      },
      [&](std::string_view chunk) {
        // Subtracting keeps the test free of overflow, and the stored body never exceeds the
        // limit, so the difference cannot wrap. With a limit of 8192 and 8000 bytes held, a chunk
        // of 192 fits and one of 193 throws.
        if (chunk.size() > limit - response.body.size()) throw FormatError(kTooLarge);
        response.body.append(chunk);
        return true;
      });
  return response;
}

Json decodeAnswerObject(const BoundedAuthResponse& response) {
  auto body = decodeBody(response);
  if (!body) return Json::object();
  try {
    Json value = parseJson(*body);
    // Arrays, numbers and other valid JSON fall through to the same empty object as a parse error.
    if (value.is_object()) return value;
  } catch (...) {
  }
  return Json::object();
}

}  // namespace hvl
