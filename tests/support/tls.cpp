#include "tests/support/tls.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "app/net/development.h"
#include "app/net/url.h"
#include "edition_constants.h"

namespace hvl::test {
namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions are worked out from the subject and issuer set here, so both
  // certificates must already have their public keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate stores its own copy, so the extension is freed here; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the encoded serial at 16 bytes, with no leading zero to mark it
  // positive; 0xC5 becomes 0x45.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Validity starts a day back, so a clock slightly behind still accepts the certificate, and ends
  // seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Hortavel tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate names itself, which makes it the self-signed root.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  // This is copied from the issuer's subject key identifier, and "always" makes a missing one an
  // error. The root got its identifier from the line above when it was made.
  if (issuer) addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  (void)issuerKey;
  return cert;
}

// X509_sign returns the signature's length, or zero on failure, hence the comparison with zero.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

void writeCert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open certificate file");
  // The result is kept until the file is closed, so a failed write doesn't leave the handle open.
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "write certificate");
}

void writeKey(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open key file");
  // No cipher and no passphrase, so the key is stored unencrypted and can be loaded without a
  // prompt.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

// Owns the OpenSSL objects. Both free functions accept null, so a constructor that throws halfway
// still cleans up.
struct TestAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority(const fs::path& folder) : _keys(std::make_unique<Keys>()), _folder(folder) {
  fs::create_directories(folder);
  _keys->key = newKey();
  _keys->cert = newCertificate(_keys->key, "Hortavel test authority", nullptr, nullptr);
  // Verifiers accept a certificate as an issuer only with the CA flag, and with keyCertSign when
  // key usage is present.
  addExtension(_keys->cert, _keys->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(_keys->cert, _keys->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(_keys->cert, _keys->key);
  _caFile = folder / "test-ca.pem";
  writeCert(_caFile, _keys->cert);
}

// Defaulted here because unique_ptr needs the full definition of Keys to delete it.
TestAuthority::~TestAuthority() = default;

ServerCertificate TestAuthority::issue(const std::vector<std::string>& hostNames, const std::string& stem) const {
  check(!hostNames.empty(), "no host names");
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, hostNames.front(), _keys->cert, _keys->key);
  addExtension(cert, _keys->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, _keys->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, _keys->cert, NID_ext_key_usage, "serverAuth");
  // Clients match the host against this list, so every name must be in it. The hosts auth.hvl.test
  // and localhost give "DNS:auth.hvl.test,DNS:localhost".
  std::string names;
  for (const auto& host : hostNames) {
    if (!names.empty()) names += ",";
    // Only digits and dots means an IPv4 address, which needs an IP entry because DNS entries
    // don't match addresses.
    bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
    names += (ip ? "IP:" : "DNS:") + host;
  }
  addExtension(cert, _keys->cert, NID_subject_alt_name, names);
  sign(cert, _keys->key);
  ServerCertificate out;
  out.certFile = _folder / (stem + "-cert.pem");
  out.keyFile = _folder / (stem + "-key.pem");
  out.hostNames = hostNames;
  writeCert(out.certFile, cert);
  writeKey(out.keyFile, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::vector<std::string> standinHostNames() {
  std::vector<std::string> names = {std::string(edition::authHost), std::string(edition::syncHost)};
  for (const char* extra : {"auth.hvl.test", "sync.hvl.test", "api.openai.test", "commons.wikimedia.test",
                            "api.inaturalist.test", "plants.ces.ncsu.test", "images.hvl.test", "localhost"})
    if (std::find(names.begin(), names.end(), extra) == names.end()) names.push_back(extra);
  // The edition's API host joins only if its origin parses and the host isn't listed yet.
  if (auto openai = net::parseUrl(edition::openAiOrigin))
    if (std::find(names.begin(), names.end(), openai->host) == names.end()) names.push_back(openai->host);
  return names;
}

namespace {

struct Shared {
  fs::path folder;
  std::unique_ptr<TestAuthority> authority;
  ServerCertificate certificate;
  Shared() {
    std::string pattern = "/tmp/hvl-tls-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    folder = pattern;
    authority = std::make_unique<TestAuthority>(folder);
    certificate = authority->issue(standinHostNames(), "standin");
  }
  ~Shared() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Shared& shared() {
  // Initialization of a local static is thread-safe, and if it throws, the next call tries again.
  static Shared s;
  return s;
}

std::mutex& routeMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, int>& routes() {
  static std::map<std::string, int> r;
  return r;
}

// Callers hold routeMutex(), since this reads the whole map. Each host becomes one
// "host=address:port;" entry, in alphabetical order.
void publishRoutes() {
  std::string spec;
  for (const auto& [host, port] : routes()) spec += host + "=127.0.0.1:" + std::to_string(port) + ";";
  net::setDevelopmentRouting(spec);
}

}  // namespace

const TestAuthority& sharedAuthority() { return *shared().authority; }
const ServerCertificate& sharedServerCertificate() { return shared().certificate; }

// The first call builds the authority, so the CA file exists before the client is given its path.
void trustSharedAuthority() { net::setDevelopmentCaFile(sharedAuthority().caFile().string()); }

ScopedRoute::ScopedRoute(std::vector<std::string> hosts, int port) : _hosts(std::move(hosts)) {
  std::lock_guard lock(routeMutex());
  // A host that already has a route moves to the new port.
  for (const auto& host : _hosts) routes()[host] = port;
  publishRoutes();
}

ScopedRoute::~ScopedRoute() {
  std::lock_guard lock(routeMutex());
  for (const auto& host : _hosts) routes().erase(host);
  publishRoutes();
}

}  // namespace hvl::test
