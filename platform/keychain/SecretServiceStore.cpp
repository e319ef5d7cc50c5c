#include "platform/keychain/SecretServiceStore.h"

#include <libsecret/secret.h>

namespace keychain {

namespace {

// Matches by attributes only, so items made by other clients with the same service and account
// (secret-tool, another build of the application) are the same item.
const SecretSchema* genericPasswordSchema() {
  static const SecretSchema schema = {
      "com.kelto.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A GError as a status: its code (never 0 for a failure) and its message.
Status fromError(GError* error) {
  Status status;
  status.code = error->code != 0 ? error->code : -1;
  if (error->message && *error->message) status.message = error->message;
  g_error_free(error);
  return status;
}

}  // namespace

Status SecretServiceStore::add(const GenericPassword& item) {
  GError* error = nullptr;
  // The value is handed over as bytes (it need not be text); libsecret keeps it in
  // non-pageable memory and wipes it when the value is released.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(item.value.data()),
                                        static_cast<gssize>(item.value.size()), "application/octet-stream");
  gboolean stored = secret_password_store_binary_sync(genericPasswordSchema(), SECRET_COLLECTION_DEFAULT,
                                                      item.label.c_str(), value, nullptr, &error, "service",
                                                      item.service.c_str(), "account", item.account.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return fromError(error);
  if (!stored) return Status{-1, std::nullopt};
  return Status::success();
}

Status SecretServiceStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // False without an error means there was nothing to delete.
  secret_password_clear_sync(genericPasswordSchema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) return fromError(error);
  return Status::success();
}

std::shared_ptr<SecretStore> systemStore() { return std::make_shared<SecretServiceStore>(); }

}  // namespace keychain
