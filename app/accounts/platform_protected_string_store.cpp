#include "app/accounts/platform_protected_string_store.h"

#include <libsecret/secret.h>

#include <mutex>

namespace hvl {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"app.hortavel.ProtectedString",
                                 SECRET_SCHEMA_NONE,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fail(GError* error) {
  std::string detail = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  throw ProtectedStoreFailure("Protected device storage is unavailable: " + detail);
}

}  // namespace

const PlatformProtectedStringStore& PlatformProtectedStringStore::shared() {
  static const PlatformProtectedStringStore store;
  return store;
}

std::optional<std::string> PlatformProtectedStringStore::read(const std::string& key) const {
  std::string full = scoped(key);
  std::lock_guard lock(storeMutex());
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", full.c_str(), nullptr);
  if (error) fail(error);
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

void PlatformProtectedStringStore::write(const std::string& key, const std::string& value) const {
  std::string full = scoped(key);
  std::string label = "Hortavel " + full;
  std::lock_guard lock(storeMutex());
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &error, "key", full.c_str(), nullptr);
  if (error || !ok) fail(error);
}

void PlatformProtectedStringStore::remove(const std::string& key) const {
  std::string full = scoped(key);
  std::lock_guard lock(storeMutex());
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", full.c_str(), nullptr);
  if (error) fail(error);
}

}  // namespace hvl
