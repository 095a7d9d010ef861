#include "secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace quiltane::commands {

namespace {

constexpr const char* kAppAttribute = "network.orvik.quiltane";

const SecretSchema* schema() {
  static const SecretSchema value = {
      "network.orvik.quiltane.Setting",
      SECRET_SCHEMA_NONE,
      {
          {"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &value;
}

std::string error_text(const char* what, GError* error) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

std::string label_for(const std::string& name) {
  if (name == "qn_e-imgkey") return "ORVIK Quiltane image key";
  return "ORVIK Quiltane " + name;
}

}  // namespace

CommandResult secret_set(const std::string& name, const std::string& value) {
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label_for(name).c_str(), value.c_str(),
                                 nullptr, &error, "app", kAppAttribute, "setting", name.c_str(), nullptr);
  if (!stored || error != nullptr) return command_error(error_text("secret store failed", error));
  return nlohmann::json(nullptr);
}

CommandResult secret_get(const std::string& name) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "app", kAppAttribute, "setting",
                                             name.c_str(), nullptr);
  if (error != nullptr) {
    if (found) secret_password_free(found);
    return command_error(error_text("secret lookup failed", error));
  }
  if (found == nullptr) return nlohmann::json(nullptr);
  std::string text(found);
  secret_password_free(found);
  return nlohmann::json(std::move(text));
}

}  // namespace quiltane::commands
