/*
 * Loads the base into a curl URL handle, sets the reference on the same handle and reads the
 * combined address back; a failing step gives nullopt.
 */
#include "app/research/url_resolve.h"

#include <curl/curl.h>

#include <memory>

namespace hvl {

std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  std::string baseText(base), referenceText(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a relative address on a handle that holds one resolves it.
  if (curl_url_set(handle.get(), CURLUPART_URL, referenceText.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // curl allocates this string, so it is copied and then released with curl_free.
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace hvl
