/*
 * Stores secrets through libsecret and falls back to an in-memory store while the session bus
 * offers no Secret Service. The public operations that touch secrets turn their key or kind into
 * an attribute table, take the mutex, and ask the bus again whether a service is there, so the
 * choice between the two stores is made per call. A secret saved during an absence stays in memory
 * until a later write of the same key succeeds in the service or the key is removed. Failures of a
 * service that is present come back as errors and do not lead to the fallback.
 */
#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "common/log.hpp"

namespace kavrin {

namespace {

constexpr const char* kKindAttribute = "kind";
constexpr const char* kConnectionIdAttribute = "connection_id";

const SecretSchema* schema() {
  // Static because the calls are handed a pointer to it; the entry with a null name ends the
  // attribute list.
  static const SecretSchema s = {
      "com.orlenk.kavrin-desk.secret",
      SECRET_SCHEMA_NONE,
      {
          {kKindAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {kConnectionIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes make_attributes(const char* kind, const std::string* connection_id) {
  // The table owns its keys and values and releases them with g_free, which is why even the
  // constant strings are duplicated before insertion.
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(a.get(), g_strdup(kKindAttribute), g_strdup(kind));
  // Without an id the table names only the kind, and a search with it matches every entry of that
  // kind, whatever its id. connection_ids() relies on this.
  if (connection_id != nullptr)
    g_hash_table_insert(a.get(), g_strdup(kConnectionIdAttribute), g_strdup(connection_id->c_str()));
  return a;
}

const char* kind_text(CredentialKey::Kind k) {
  return k == CredentialKey::Kind::CloudApiKey ? "cloud-api-key" : "connection-password";
}

Result<Attributes> attributes_for(const CredentialKey& key) {
  if (key.kind == CredentialKey::Kind::CloudApiKey) return make_attributes(kind_text(key.kind), nullptr);
  // An attribute is a C string: a NUL would make two ids share one entry.
  if (key.connection_id.find('\0') != std::string::npos)
    return make_error("A connection id holding a NUL byte cannot name a credential entry");
  return make_attributes(kind_text(key.kind), &key.connection_id);
}

std::string label_for(const CredentialKey& key) {
  if (key.kind == CredentialKey::Kind::CloudApiKey) return "Kavrin cloud API key";
  return fmt::format("Kavrin connection password ({})", key.connection_id);
}

// The text of a libsecret failure. GLib messages name the service, the bus or
// the object path, never the secret.
Error store_error(std::string_view action, GError* error) {
  // The message is copied out before the error is freed: this function takes ownership, and
  // callers must not use the GError afterwards. A null error is allowed, for a call that failed
  // without giving a reason.
  std::string message =
      fmt::format("Credential store unavailable ({}): {}", action, error != nullptr ? error->message : "no reply");
  if (error != nullptr) g_error_free(error);
  return make_error(std::move(message));
}

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Asks the bus daemon one question about the service's name.
bool bus_says(GDBusConnection* bus, const char* method, GVariant* args, bool list) {
  GError* error = nullptr;
  // Blocks for at most 5000 milliseconds. A floating `args` is consumed by the call, so the caller
  // has nothing to release.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return true;  // the bus answers oddly: let libsecret meet the real failure
  }
  bool found = false;
  // `list` must fit the method, since it selects how the reply is unpacked: an array of names to
  // search for the service, or a single boolean.
  if (list) {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) found = found || g_strcmp0(name, kSecretsName) == 0;
    g_variant_iter_free(names);
  } else {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned != FALSE;
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

std::string SecretServiceStore::missing_service() {
  std::string missing;
  GError* error = nullptr;
  // The bus is a shared connection; the reference returned here is dropped below without closing
  // it for others.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    missing = "no session bus";
  } else {
    // A service that is not running but can be started by the bus counts as present. The second
    // question is asked only when the name has no owner yet.
    bool present = bus_says(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName), false) ||
                   bus_says(bus, "ListActivatableNames", nullptr, true);
    g_object_unref(bus);
    if (!present) missing = "no Secret Service on the session bus";
  }
  // The exchange runs only when something is missing, and only the first such call sees false, so
  // the log gets one line per store object however often the service is found absent.
  if (!missing.empty() && !told_user_.exchange(true)) {
    log::error("credentials", fmt::format("Passwords are kept only for this run: {} (start GNOME Keyring, KWallet "
                                          "or another Secret Service to keep them)",
                                          missing));
  }
  return missing;
}

Result<std::optional<std::string>> SecretServiceStore::get(const CredentialKey& key) {
  // A key that cannot be expressed as attributes is refused before either store is consulted, so
  // the fallback accepts the same ids as the service.
  KAVRIN_TRY(attrs, attributes_for(key));
  std::lock_guard lock(mutex_);
  if (!missing_service().empty()) return memory_.get(key);  // kept for the run only
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return store_error("read", error);
  }
  if (value != nullptr) {
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Built from the explicit length, so a secret holding NUL bytes comes back whole.
    std::string secret(data, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }
  // No value: either there is no entry, or one that stayed locked (a prompt
  // that could not be shown or was dismissed). Only the first is "no entry".
  GList* items = secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error != nullptr) return store_error("read", error);
  // This search only establishes whether an entry exists; its secret is not read. The list must be
  // released before either way out.
  const bool exists = items != nullptr;
  free_item_list(items);
  if (exists) return make_error("Credential store unavailable (read): the entry is locked or access was refused");
  // Kept in memory while the service was away.
  return memory_.get(key);
}

Status SecretServiceStore::set(const CredentialKey& key, std::string_view secret) {
  KAVRIN_TRY(attrs, attributes_for(key));
  std::lock_guard lock(mutex_);
  if (!missing_service().empty()) return keep_for_the_run(key, secret);
  // The size is passed explicitly because the view need not end in a NUL.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const std::string label = label_for(key);
  gboolean ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value, nullptr, &error);
  secret_value_unref(value);
  // The copy in memory is dropped only after the service has accepted the new secret. Otherwise
  // get() could later find no entry in the service and hand back the older text from memory.
  if (!ok || error != nullptr) return store_error("write", error);
  (void)memory_.remove(key);
  return {};
}

Status SecretServiceStore::keep_for_the_run(const CredentialKey& key, std::string_view secret) {
  KAVRIN_CHECK(memory_.set(key, secret));
  // An empty secret is stored, but loses the user nothing at a restart, so it does not use up the
  // one notice.
  if (secret.empty()) return {};
  std::function<void(std::string)> tell;
  {
    std::lock_guard lock(tell_mutex_);
    // With no callback registered the flag stays false, so a later secret can still trigger the
    // notice once on_secrets_not_kept() has supplied one.
    if (told_not_kept_ || !tell_) return {};
    told_not_kept_ = true;
    tell = tell_;
  }
  // Called on a copy, outside tell_mutex_, so the callback may register another one. set() still
  // holds mutex_ at this point, so the callback must not call get, set, remove or connection_ids
  // on this store: the mutex is not recursive.
  tell(std::string(kNotKeptText));
  return {};
}

void SecretServiceStore::on_secrets_not_kept(std::function<void(std::string)> tell) {
  std::lock_guard lock(tell_mutex_);
  tell_ = std::move(tell);
}

Status SecretServiceStore::remove(const CredentialKey& key) {
  KAVRIN_TRY(attrs, attributes_for(key));
  std::lock_guard lock(mutex_);
  (void)memory_.remove(key);
  // The memory copy is already gone here, and without a service there is nothing else to remove.
  if (!missing_service().empty()) return {};
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) return store_error("remove", error);
  return {};
}

Result<std::vector<std::string>> SecretServiceStore::connection_ids() {
  Attributes attrs = make_attributes(kind_text(CredentialKey::Kind::ConnectionPassword), nullptr);
  std::lock_guard lock(mutex_);
  if (!missing_service().empty()) return memory_.connection_ids();
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error != nullptr) return store_error("list", error);
  std::vector<std::string> ids;
  for (GList* it = items; it != nullptr; it = it->next) {
    // The attribute table comes with a reference of its own, released at the end of each round;
    // the id is copied into the vector before that.
    GHashTable* item_attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
    if (item_attrs == nullptr) continue;
    if (auto* id = static_cast<const char*>(g_hash_table_lookup(item_attrs, kConnectionIdAttribute)))
      ids.emplace_back(id);
    g_hash_table_unref(item_attrs);
  }
  free_item_list(items);
  return ids;
}

}  // namespace kavrin
