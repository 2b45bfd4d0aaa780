#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/nas_standin.h"

namespace hvl::peers {

struct AuthConfig {
  // Cloudflare Access client values every request must carry; when both are
  // empty nothing is checked.
  std::string accessClientId;
  std::string accessClientSecret;
  std::string serviceIdentity = "hvl-v046-auth-production";
  // What add-user and the resets give an account.
  std::string defaultPassword = "default-password";
  // The service-wide passwords of the two unlock windows.
  std::string editPassword = "edit-password";
  std::string adminPassword = "admin-password";
  int64_t editLifetimeSeconds = 900;
  int64_t adminLifetimeSeconds = 1800;
  // Microseconds since the epoch; the system clock when empty.
  std::function<int64_t()> now;
};

struct LoginEventRecord {
  std::string username;
  std::string device;
  std::string eventType;
  int64_t at = 0;  // microseconds since the epoch
};

// The authentication service of the NAS stand-in: accounts, bearer sessions
// with their Edit and Administrator windows, and a record of sign-ins,
// answering on the frame's routes under its state lock.
class AuthService {
 public:
  explicit AuthService(NasStandin& server, AuthConfig config = {});

  void addAccount(const std::string& username, const std::string& password, bool admin = false);
  // The session's user name, when the token is live (for the sync service).
  std::optional<std::string> userForToken(const std::string& token) const;
  // The request carries the configured Cloudflare Access values.
  bool accessAllowed(const httplib::Request& req) const;
  // Bearer token of the request, when it names a live session.
  std::optional<std::string> sessionUser(const httplib::Request& req) const;

  // The exact JSON written as `expiresInSeconds` of the next unlocks
  // (e.g. "60.5" or "\"900\""); none: the configured lifetime.
  void setUnlockLifetimeAnswer(std::optional<std::string> rawJson);
  void setServiceIdentity(const std::string& identity);
  void addLoginEvent(LoginEventRecord event);
  std::vector<LoginEventRecord> loginEvents() const;
  size_t liveSessions(const std::string& username) const;
  // Test check of an account's password.
  bool passwordIs(const std::string& username, const std::string& password) const;

 private:
  struct Account {
    std::string username;
    std::string salt;
    std::string digest;
    bool admin = false;
    int64_t failedAttempts = 0;
    bool locked = false;
  };
  struct Session {
    std::string user;  // account key
    int64_t editUntil = 0;
    int64_t adminUntil = 0;
  };
  struct Event {
    uint64_t seq;
    LoginEventRecord record;
  };

  int64_t now() const;
  Account* account(const std::string& name);
  const Account* account(const std::string& name) const;
  void setPassword(Account& account, const std::string& password);
  bool checks(const Account& account, const std::string& password) const;
  void revokeSessions(const std::string& key);
  void record(const std::string& username, const std::string& device, const std::string& type);
  Session* session(const httplib::Request& req);

  // Route helpers: each returns false after writing the refusal.
  bool guard(const httplib::Request& req, httplib::Response& res);
  Session* requireSession(const httplib::Request& req, httplib::Response& res);
  Session* requireAdmin(const httplib::Request& req, httplib::Response& res);
  std::string lifetimeAnswer(int64_t seconds) const;

  void health(const httplib::Request&, httplib::Response&);
  void login(const httplib::Request&, httplib::Response&);
  void me(const httplib::Request&, httplib::Response&);
  void logout(const httplib::Request&, httplib::Response&);
  void editUnlock(const httplib::Request&, httplib::Response&);
  void editLock(const httplib::Request&, httplib::Response&);
  void adminUnlock(const httplib::Request&, httplib::Response&);
  void adminLock(const httplib::Request&, httplib::Response&);
  void users(const httplib::Request&, httplib::Response&);
  void addUser(const httplib::Request&, httplib::Response&);
  void resetUser(const httplib::Request&, httplib::Response&);
  void audit(const httplib::Request&, httplib::Response&);
  void changePassword(const httplib::Request&, httplib::Response&);
  void resetSelf(const httplib::Request&, httplib::Response&);

  NasStandin& _server;
  AuthConfig _config;
  std::optional<std::string> _lifetimeAnswer;
  std::vector<Account> _accounts;  // in the order they were made
  std::map<std::string, Session> _sessions;
  std::vector<Event> _events;
  uint64_t _nextSeq = 1;
};

}  // namespace hvl::peers
