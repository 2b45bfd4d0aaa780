#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/time.h"
#include "app/net/url.h"

namespace hvl {

// The service answered with a status other than 200. Its text is `error`.
class AccountHttpException : public Failure {
 public:
  AccountHttpException(int statusCode, std::string error);
  int statusCode() const { return _statusCode; }
  const std::string& error() const { return message(); }
  std::string display() const override { return message(); }

 private:
  int _statusCode;
};

struct AccountUser {
  std::string username;
  int64_t failedAttempts = 0;
  bool locked = false;
};

struct LoginEvent {
  std::string username;
  std::string device;
  std::string eventType;
  // The moment of the event (UTC microseconds); screens show it in local
  // time. The epoch's start when the service's text does not parse.
  Micros timestamp = 0;
};

struct LoginPage {
  int64_t total = 0;
  std::vector<LoginEvent> events;
};

// The one sign-in session of the program and the only client of the
// authentication service. Calls are synchronous (run them on a worker);
// the session fields are guarded, so any thread may read them. Requests are
// not serialised: each has its own client and connection.
class AccountService {
 public:
  struct Timeouts {
    Micros request = 25 * kMicrosPerSecond;
    Micros connectionCheck = 20 * kMicrosPerSecond;
  };
  static constexpr int64_t kAnswerLimit = 1048576;
  static constexpr int64_t kConnectionCheckLimit = 8192;

  AccountService();
  explicit AccountService(Timeouts timeouts);

  // Session fields.
  std::optional<net::Url> server() const;
  std::optional<std::string> serverUrl() const;
  std::optional<std::string> token() const;
  bool offline() const;
  std::optional<std::string> username() const;
  std::optional<std::string> accessClientId() const;
  std::optional<std::string> accessClientSecret() const;

  // https, the edition's authentication host, no port (443 written out is
  // dropped), path "/", no user information, query or fragment; else
  // FormatError. The result's text() is the normalised address.
  static net::Url parseServer(std::string_view text);
  // "Windows: " and this machine's host name, the device text of a login.
  static std::string deviceText();
  // The answer's `expiresInSeconds`: a JSON integer in 1..maximumSeconds.
  static int64_t requireServerUnlockSeconds(const Json& answer, int64_t maximumSeconds);

  void configureCloudflareAccess(std::string_view clientId, std::string_view clientSecret);
  void login(std::string_view url, std::string_view username, std::string_view password, std::string_view device);
  void startOfflineSession(std::string_view url, std::string_view username);
  void clearLocalSession();
  void logout();
  void verifyCloudflareConnection(std::string_view address, std::string_view clientId,
                                  std::string_view clientSecret) const;

  Json me();
  int64_t editUnlock(std::string_view password);
  void editLock();
  int64_t adminUnlock(std::string_view password);
  void adminLock();
  std::vector<AccountUser> users();
  void addUser(std::string_view username);
  void resetUser(std::string_view username);
  LoginPage audit(std::string_view sort, std::string_view direction, int64_t offset);
  void changePassword(std::string_view current, std::string_view next);
  void resetSelf(std::string_view current);

 private:
  Json _request(const std::string& path, const std::optional<Json>& data);

  const Timeouts _timeouts;
  mutable std::mutex _mutex;
  std::optional<net::Url> _server;
  std::optional<std::string> _token;
  bool _offline = false;
  std::optional<std::string> _username;
  std::optional<std::string> _accessClientId;
  std::optional<std::string> _accessClientSecret;
};

}  // namespace hvl
