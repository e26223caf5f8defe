#pragma once
// Secrets at rest (passwords, tokens, data keys): sealed with AES-256-GCM under a per-user random key
// kept in the configuration folder, outside the data folder, so that the database alone reveals nothing.
// Stored form: "nvsprot1:" + Base64(nonce ‖ ciphertext ‖ tag). A value without the prefix is an older
// plain value and reads unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nvs::platform {

inline constexpr std::string_view kProtectedPrefix = "nvsprot1:";

// $XDG_CONFIG_HOME/nivaloe/cle-locale (or ~/.config/…); none when no home folder is known.
std::optional<std::filesystem::path> default_protector_key_file();

bool is_protected_value(std::string_view stored);

// Names a secret in the text of a value that does not open: "Impossible de relire {what} : {why}.
// {remedy}".
struct SecretName {
  std::string_view what = "ce secret";
  std::string_view remedy = "Saisissez-le de nouveau.";
};

class SecretProtector {
 public:
  // The key file is created on the first protect (folder 0700, file 0600, never overwritten).
  explicit SecretProtector(std::filesystem::path key_file);
  // With the default key file; a protector without a home folder fails every call with a French text.
  static SecretProtector for_current_user();

  // Errors are French texts meant for the user; they never hold the secret.
  Result<std::string, std::string> protect(std::string_view secret) const;
  Result<std::string, std::string> unprotect(std::string_view stored, const SecretName& name = {}) const;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

}  // namespace nvs::platform
