#pragma once

#include <curl/curl.h>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace hvl::net {

// The trust anchors of every exchange: the system's certificate store and, in
// the development edition, the development authority (development.h).
//
// They are parsed once per process and shared, read-only, by every exchange;
// only the store is shared, never a connection or a TLS session. A change of
// the development authority (another file, or other bytes in the same file)
// builds a new store from the already parsed system certificates; exchanges
// still running keep the store they started with.
class ExchangeTrust {
 public:
  // Takes the current store for one exchange. A development authority that
  // cannot be read fails with HttpException("The development trust anchor
  // could not be read.", uri).
  explicit ExchangeTrust(const char* uri);
  ~ExchangeTrust();
  ExchangeTrust(const ExchangeTrust&) = delete;
  ExchangeTrust& operator=(const ExchangeTrust&) = delete;

  // Makes `easy` verify its peer against this store and load no trust files
  // of its own. The object must outlive the handle's transfer.
  void apply(CURL* easy);

 private:
  x509_store_st* _store;
};

}  // namespace hvl::net
