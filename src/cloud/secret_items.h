#pragma once
// The keyring items of the cloud layer (the login record, the provider API key): string attributes
// "service" and "account", matched on the attributes alone (not on the schema name), as
// secret-tool finds them.
#include <libsecret/secret.h>

namespace halvesta::cloud {

inline const SecretSchema* service_account_schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The error a libsecret call reports, freed at the end of the scope.
struct SecretError {
  GError* error = nullptr;
  SecretError() = default;
  SecretError(const SecretError&) = delete;
  SecretError& operator=(const SecretError&) = delete;
  ~SecretError() {
    if (error) g_error_free(error);
  }
};

}  // namespace halvesta::cloud
