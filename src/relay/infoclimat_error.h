#pragma once
// Folder relay/: the SSH relay to the user's own server, the Infoclimat error shared with the
// network clients above, and this device's identity. Uses core/ to import/.
// The error of the Infoclimat client and its key-refusal routines: refusal markers, the long
// explanation of a refused key, one-line excerpts and masking of the API key in texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/time_format.h"

namespace nvs::relay {

struct InfoclimatError {
  // In declaration order.
  enum class Kind : std::uint8_t {
    Auth,
    Http,
    Network,
    Json,
    Api,
    StationAbsente,
    CleIntrouvable,
    SshRelay,
    PeriodeInvalide,
  };
  Kind kind = Kind::Network;
  std::string text;          // every kind but Http and PeriodeInvalide (StationAbsente: the station id)
  std::uint16_t status = 0;  // Http
  std::string body;          // Http
  CivilDate start{};         // PeriodeInvalide
  CivilDate end{};           // PeriodeInvalide

  static InfoclimatError of(Kind k, std::string text);
  static InfoclimatError http(std::uint16_t status, std::string body);
  static InfoclimatError periode_invalide(CivilDate start, CivilDate end);

  // The French sentence the page shows.
  std::string display() const;
  // Kind name and values; never shown to the user.
  std::string debug() const;
};

// The application error carrying an Infoclimat error.
AppError infoclimat_app_error(const InfoclimatError& e);

// The page where Infoclimat keys are generated, quoted in the key-refused explanation.
inline constexpr std::string_view kInfoclimatOpenDataPage = "https://www.infoclimat.fr/opendata/";

// True when the text, lower-cased, holds one of the refusal markers.
bool is_infoclimat_key_refusal(std::string_view text);

// Auth with the explanation, then the raw answer's one-line excerpt (200 characters) when not blank.
InfoclimatError infoclimat_key_refused_error(std::string_view raw_answer);

// The words of `text` joined by one space, control characters taken for spaces; past `n` characters,
// the first `n` and "…".
std::string excerpt_one_line(std::string_view text, std::size_t n);

// The value after every "token=" (up to the next "&" or the end) becomes "***", then every
// occurrence of the non-empty key, bare or percent-encoded, becomes "***".
std::string mask_infoclimat_token(std::string_view text, std::string_view token);

}  // namespace nvs::relay
