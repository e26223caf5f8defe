/*
 * Reads and checks the user's first name, trimming it the same way in both directions, so a blank
 * stored value counts as no name while a blank entry is refused.
 */
#include "app/user_name.h"

#include "core/helpers.h"
#include "core/utf8.h"
#include "store/settings.h"

namespace nvs {

Result<std::optional<std::string>, store::DbError> load_user_name(store::Db& db) {
  std::optional<std::string> stored;
  NVS_TRY_ASSIGN(stored, store::get_app_setting(db, kUserNameKey));
  if (!stored) return std::optional<std::string>{};
  const std::string_view trimmed = utf8::trim(*stored);
  if (trimmed.empty()) return std::optional<std::string>{};
  // Copied because `trimmed` points into `stored`, which ends with this function.
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string, std::string> validate_user_name(std::string_view name) {
  const std::string_view trimmed = utf8::trim(name);
  if (trimmed.empty())
    return err(
        std::string("Indiquez un prénom : il sert à vous adresser la parole sur l'écran d'accueil et dans "
                    "les analyses."));
  // Counts characters, not bytes: sixty "é" take 120 bytes in UTF-8 and still pass.
  const std::size_t chars = utf8::char_count(trimmed);
  if (chars > kUserNameMaxChars)
    return err("Prénom trop long (" + to_decimal(chars) + " caractères, " + to_decimal(kUserNameMaxChars) +
               " au maximum).");
  return std::string(trimmed);
}

}  // namespace nvs
