#include "cloud/secret_items.h"

#include <gio/gio.h>

#include "store/domain.h"

namespace halvesta::cloud {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// One call to the bus daemon itself; null when it failed.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply) {
  SecretError e;
  GVariant* out = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                              args, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error);
  return e.error ? nullptr : out;
}

bool name_served(GDBusConnection* bus) {
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!names) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = g_strcmp0(name, kSecretsName) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

// Whether `item` holds exactly `secret` (a locked item's secret is not loaded: it does not).
bool holds(SecretItem* item, const std::string& secret) {
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return false;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  const bool same = data && std::string_view(data, length) == secret;
  secret_value_unref(value);
  return same;
}

}  // namespace

bool secret_service_missing() {
  SecretError e;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
  if (!bus) return true;
  const bool served = name_served(bus);
  g_object_unref(bus);
  return !served;
}

void require_secret_service() {
  if (secret_service_missing()) throw AppError("KEYCHAIN_ERROR", std::string(kNoKeyringMessage));
}

bool store_replacing(const std::string& service, const std::string& account, const std::string& label,
                     const std::string& secret, SecretError& e) {
  // Storing under the same attributes replaces that item's secret.
  const gboolean ok = secret_password_store_sync(service_account_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &e.error, "service", service.c_str(), "account", account.c_str(),
                                                 nullptr);
  if (!ok || e.error) return false;
  GHashTable* attributes = secret_attributes_build(service_account_schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  GList* items = secret_service_search_sync(nullptr, service_account_schema(), attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
                                            &e.error);
  g_hash_table_unref(attributes);
  // The Secret Service may have added an item rather than replaced one whose attributes differ in
  // their schema: one item holding the new secret stays, every other one goes (none when the new
  // one cannot be told apart, so that nothing written is lost).
  GList* kept = items;
  while (kept && !holds(SECRET_ITEM(kept->data), secret)) kept = kept->next;
  for (GList* i = items; kept && i && !e.error; i = i->next) {
    if (i != kept) secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, &e.error);
  }
  g_list_free_full(items, g_object_unref);
  return !e.error;
}

}  // namespace halvesta::cloud
