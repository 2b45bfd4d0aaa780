#include "app/accounts/platform_protected_string_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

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

constexpr const char* kServiceName = "org.freedesktop.secrets";
// The bus daemon answers its own calls at once; a service it starts may take
// a moment, but not the 25 seconds libsecret's calls would wait.
constexpr int kBusCallMs = 5000;
constexpr int kServiceStartMs = 10000;

[[noreturn]] void unavailable(const std::string& why) {
  throw ProtectedStoreFailure("Protected device storage is unavailable: " + why);
}

// GDBus finds the session bus in DBUS_SESSION_BUS_ADDRESS or at
// $XDG_RUNTIME_DIR/bus, and otherwise launches a bus (and, through it, a
// keyring of its own) that outlives the program. Here no address means no bus.
bool sessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat info {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

GVariant* callBus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* replyType, int timeoutMs) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE(replyType),
                                                G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  if (!reply) fail(error);
  return reply;
}

bool activatable(GDBusConnection* bus) {
  GVariant* reply = callBus(bus, "ListActivatableNames", nullptr, "(as)", kBusCallMs);
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_loop(names, "&s", &name)) found = g_strcmp0(name, kServiceName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Fails at once when no Secret Service can answer: no session bus, or the
// service's name has no owner and the bus cannot start it. A service the bus
// starts is given a bounded time to take its name.
void requireSecretService() {
  if (!sessionBusNamed()) unavailable("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) fail(error);
  // The connection is libsecret's too: a bus that goes away must end the
  // store's calls, not the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  struct Release {
    GDBusConnection* bus;
    ~Release() { g_object_unref(bus); }
  } release{bus};

  GVariant* owned = callBus(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)", kBusCallMs);
  gboolean hasOwner = FALSE;
  g_variant_get(owned, "(b)", &hasOwner);
  g_variant_unref(owned);
  if (hasOwner) return;
  if (!activatable(bus)) unavailable("no Secret Service on the session bus");
  g_variant_unref(callBus(bus, "StartServiceByName", g_variant_new("(su)", kServiceName, 0u), "(u)", kServiceStartMs));
}

}  // namespace

const PlatformProtectedStringStore& PlatformProtectedStringStore::shared() {
  static const PlatformProtectedStringStore store;
  return store;
}

std::optional<std::string> PlatformProtectedStringStore::read(const std::string& key) const {
  std::string full = scoped(key);
  std::lock_guard lock(storeMutex());
  requireSecretService();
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
  requireSecretService();
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &error, "key", full.c_str(), nullptr);
  if (error || !ok) fail(error);
}

void PlatformProtectedStringStore::remove(const std::string& key) const {
  std::string full = scoped(key);
  std::lock_guard lock(storeMutex());
  requireSecretService();
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", full.c_str(), nullptr);
  if (error) fail(error);
}

}  // namespace hvl
