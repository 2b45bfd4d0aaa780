#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hvl::test {

// A server certificate and its key, as PEM files.
struct ServerCertificate {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::vector<std::string> hostNames;
};

// A throw-away certificate authority made with OpenSSL (EC P-256), valid for
// a few days around now. Its files live in its own folder.
class TestAuthority {
 public:
  // Makes the authority's key and certificate in `folder` (created).
  explicit TestAuthority(const std::filesystem::path& folder);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::filesystem::path& caFile() const { return _caFile; }
  // A server certificate for these DNS names (the first is also the common
  // name), signed by this authority; files named after `stem`.
  ServerCertificate issue(const std::vector<std::string>& hostNames, const std::string& stem = "server") const;

 private:
  struct Keys;
  std::unique_ptr<Keys> _keys;
  std::filesystem::path _folder;
  std::filesystem::path _caFile;
};

// The host names every stand-in certificate covers: the edition's NAS hosts
// and the hosts later stand-ins answer for.
std::vector<std::string> standinHostNames();

// One authority and one server certificate for standinHostNames(), made on
// first use in a folder of this process that is removed at exit.
const TestAuthority& sharedAuthority();
const ServerCertificate& sharedServerCertificate();

// Points the client's trust at the shared authority (net::setDevelopmentCaFile).
void trustSharedAuthority();

// Routes `host` to 127.0.0.1:port for the life of the object, by
// net::setDevelopmentRouting; routes of other live objects stay in place.
class ScopedRoute {
 public:
  ScopedRoute(std::vector<std::string> hosts, int port);
  ~ScopedRoute();
  ScopedRoute(const ScopedRoute&) = delete;
  ScopedRoute& operator=(const ScopedRoute&) = delete;

 private:
  std::vector<std::string> _hosts;
};

}  // namespace hvl::test
