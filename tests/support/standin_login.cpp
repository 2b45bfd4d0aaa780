/*
 * Posts a JSON login through the app's own HTTP client and takes the token from the reply, so a
 * sign-in in tests crosses real TLS and routing.
 */
#include "tests/support/standin_login.h"

#include <stdexcept>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/net/http_client.h"
#include "edition_constants.h"

namespace hvl::test {

std::string standinLogin(const std::string& user, const std::string& password, const std::string& accessId,
                         const std::string& accessSecret) {
  net::HttpClient client;
  net::HttpRequest request;
  request.method = "POST";
  request.url = "https://" + std::string(edition::authHost) + "/auth/login";
  request.headers = {{"Content-Type", "application/json"},
                     {"CF-Access-Client-Id", accessId},
                     {"CF-Access-Client-Secret", accessSecret}};
  request.body = jsonText(Json{{"username", user}, {"password", password}, {"device", "test"}});
  net::HttpOptions options;
  // The deadline is in microseconds, so this is ten seconds.
  options.deadline = 10 * kMicrosPerSecond;
  auto response = net::fetch(client, request, options, 65536);
  // The reply body goes into the message so a failed test shows what the service answered.
  if (response.head.status != 200) throw std::runtime_error("stand-in login failed: " + response.body);
  return Json::parse(response.body).at("token").get<std::string>();
}

}  // namespace hvl::test
