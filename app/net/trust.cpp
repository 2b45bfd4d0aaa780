#include "app/net/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/net/development.h"
#include "edition_constants.h"

namespace hvl::net {
namespace {

struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Every certificate of a PEM text, in order; frees `source`.
std::vector<Certificate> parseCertificates(BIO* source) {
  std::vector<Certificate> out;
  if (source) {
    while (X509* certificate = PEM_read_bio_X509_AUX(source, nullptr, nullptr, nullptr)) out.emplace_back(certificate);
    BIO_free(source);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// The development authority a store was built with. Its bytes are compared,
// not its time stamp, which may not change when the file is rewritten at once.
struct Authority {
  std::string path;
  std::string pem;
  bool operator==(const Authority&) const = default;
};

// The production edition trusts the system store only: nothing of this is built there.
std::optional<Authority> currentAuthority([[maybe_unused]] const char* uri) {
#if HVL_DEVELOPMENT_EDITION
  std::optional<std::string> path = developmentCaFile();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  std::string pem(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) pem.clear();
  if (pem.empty()) throw HttpException("The development trust anchor could not be read.", uri);
  return Authority{*path, std::move(pem)};
#else
  return std::nullopt;
#endif
}

class TrustCache {
 public:
  // A new reference to the store for the current settings.
  X509_STORE* acquire(const char* uri) {
    std::optional<Authority> authority = currentAuthority(uri);
    std::lock_guard lock(_mutex);
    if (!_systemRead) readSystem();
    if (!_store || authority != _builtWith) rebuild(authority, uri);
    X509_STORE_up_ref(_store);
    return _store;
  }

 private:
  // Where libcurl itself would look: its built-in bundle and folder.
  void readSystem() {
    CURL* probe = curl_easy_init();
    if (!probe) throw HttpException("The HTTP client could not be created.");
    char* bundle = nullptr;
    char* folder = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
      _system = parseCertificates(BIO_new_file(bundle, "r"));
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder) _systemFolder = folder;
    curl_easy_cleanup(probe);
    _systemRead = true;
  }

  void rebuild(const std::optional<Authority>& authority, const char* uri) {
    std::vector<Certificate> extra;
    if (authority) {
      extra = parseCertificates(BIO_new_mem_buf(authority->pem.data(), int(authority->pem.size())));
      if (extra.empty()) throw HttpException("The development trust anchor could not be read.", uri);
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) throw std::bad_alloc();
    // Adding takes a reference: the parsed system certificates serve every store.
    for (const auto& certificate : _system) X509_STORE_add_cert(store, certificate.get());
    for (const auto& certificate : extra) X509_STORE_add_cert(store, certificate.get());
    if (!_systemFolder.empty())
      if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, _systemFolder.c_str(), X509_FILETYPE_PEM);
    // The flags libcurl sets on the store it would have made.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    ERR_clear_error();  // a certificate listed twice is refused harmlessly
    if (_store) X509_STORE_free(_store);
    _store = store;
    _builtWith = authority;
  }

  std::mutex _mutex;
  bool _systemRead = false;
  std::vector<Certificate> _system;
  std::string _systemFolder;
  X509_STORE* _store = nullptr;  // the cache's reference; each exchange holds its own
  std::optional<Authority> _builtWith;
};

TrustCache& cache() {
  static TrustCache* shared = new TrustCache;
  return *shared;
}

CURLcode useStore(CURL*, void* context, void* store) {
  // The context is this connection's own; it takes a reference of its own.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

ExchangeTrust::ExchangeTrust(const char* uri) : _store(cache().acquire(uri)) {}

ExchangeTrust::~ExchangeTrust() { X509_STORE_free(_store); }

void ExchangeTrust::apply(CURL* easy) {
  // No trust files of libcurl's own: they would be parsed again here.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, useStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, _store);
}

}  // namespace hvl::net
