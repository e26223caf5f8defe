/*
 * Builds a shell command that has the relay server run curl for one URL, runs it over SSH and
 * turns the raw output into a body or a classified error. relay_http_get chains the steps:
 * relay_http_command, run_ssh_command under a byte cap, then classify_relay_answer. The HTTP
 * status travels inside stdout, on a marker line after the body. SSH errors, curl messages and
 * body excerpts are masked with the API key before they enter an error.
 */
#include "relay/relay_http.h"

#include "core/helpers.h"
#include "core/utf8.h"
#include "crypto/base64.h"

namespace nvs::relay {
namespace {

// Must stay identical to the text in curl's -w format in relay_http_command, otherwise the status
// of an answer can't be found.
constexpr std::string_view kStatusMarker = "__HTTP_STATUS__:";

// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto c = utf8::decode_at(bytes, pos);
    if (c.valid) {
      out.append(bytes.substr(pos, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += c.length;
  }
  return out;
}

// Offset of the first byte that starts no valid UTF-8 sequence.
std::size_t first_invalid_byte(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto c = utf8::decode_at(bytes, pos);
    if (!c.valid) return pos;
    pos += c.length;
  }
  return bytes.size();
}

// An optional "+" then decimal digits, at most 65535; the reason otherwise.
Result<std::uint16_t, std::string> parse_status(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err(std::string("nombre vide"));
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return err(std::string("chiffre invalide"));
    // The bound is tested after each digit, so value never passes 655359 and a text of any length
    // can't overflow it.
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return err(std::string("nombre trop grand"));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string relay_journal_prefix(const SshRelaySettings& settings) {
  if (!settings.identite) return {};
  const AppareilIdentite& id = *settings.identite;
  if (!is_appareil_id(id.id) || id.couleur > 7) return {};
  // The label is base64 encoded, so no quote or space in it can end the quoting or split the
  // journal line into extra fields. The final ";" rather than "&&" lets curl run even when the
  // journal can't be written, and leaves curl's exit status as that of the whole command.
  return "mkdir -p \"$HOME\"/nvs-relais/journal && printf '%s %s %s %s\\n' \"$(date +%s)\" '" + id.id + "' '" +
         to_decimal(id.couleur) + "' '" + crypto::base64_encode(std::string_view(sanitize_label(id.nom))) +
         "' >> \"$HOME\"/nvs-relais/journal/appels.log; ";
}

std::string relay_http_command(const SshRelaySettings& settings, std::string_view url) {
  // -s hides the progress meter while -S keeps error messages on stderr, where
  // classify_relay_answer picks them up.
  return relay_journal_prefix(settings) + "curl -s -S -w \"\\n__HTTP_STATUS__:%{http_code}\" -m 60 " +
         shell_single_quote(url);
}

Result<std::string, InfoclimatError> classify_relay_answer(const SshCommandOutput& output, std::string_view api_key) {
  using Kind = InfoclimatError::Kind;
  // Without -f, curl exits with 0 even on a 404, so a non-zero code means the transfer itself
  // failed.
  if (output.exit_status != 0) {
    const std::string joined =
        std::string(utf8::trim(lossy_utf8(output.stderr_bytes) + "\n" + lossy_utf8(output.stdout_bytes)));
    return err(InfoclimatError::of(Kind::SshRelay, "Échec de curl sur le serveur distant (code " +
                                                       to_decimal(output.exit_status) +
                                                       ") : " + mask_infoclimat_token(joined, api_key)));
  }
  const std::string_view out = output.stdout_bytes;
  if (!utf8::is_valid(out)) {
    return err(InfoclimatError::of(Kind::Json, "Réponse du relai SSH non-UTF8 : séquence UTF-8 invalide à l'octet " +
                                                   to_decimal(first_invalid_byte(out)) + "."));
  }
  // Searched from the end because the body may hold the same text; curl writes its own marker
  // last.
  const std::size_t marker = out.rfind(kStatusMarker);
  if (marker == std::string_view::npos) {
    return err(InfoclimatError::of(Kind::SshRelay, "Réponse curl inattendue : marqueur de statut HTTP manquant."));
  }
  const std::string_view status_text = utf8::trim(out.substr(marker + kStatusMarker.size()));
  const auto status = parse_status(status_text);
  if (!status) {
    return err(InfoclimatError::of(Kind::SshRelay, "Code HTTP invalide renvoyé par curl (" + std::string(status_text) +
                                                       ") : " + status.error()));
  }
  std::string_view body = out.substr(0, marker);
  // Removes just the newline that -w puts before the marker, so a body ending in its own newline
  // keeps it.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  const std::string masked = mask_infoclimat_token(body, api_key);
  // Tested before the 2xx range, so a key refusal sent with status 200 is still reported as a
  // refusal.
  if (*status == 401 || *status == 403 || is_infoclimat_key_refusal(body)) {
    return err(infoclimat_key_refused_error(masked));
  }
  if (*status >= 200 && *status <= 299) return std::string(body);
  std::string excerpt;
  // The excerpt is cut from the masked text: cutting first could leave part of a key that masking
  // would no longer match.
  push_first_chars(excerpt, masked, 300);
  return err(InfoclimatError::http(*status, std::move(excerpt)));
}

InfoclimatError infoclimat_answer_too_large() {
  return InfoclimatError::of(InfoclimatError::Kind::Json, "réponse de plus de 32 Mio");
}

Result<std::string, InfoclimatError> relay_http_get(const SshRelaySettings& settings, std::string_view url,
                                                    std::string_view api_key, const SshDeadlines& deadlines) {
  // Room for the status line that curl appends.
  constexpr std::uint64_t kCap = kInfoclimatAnswerMaxBytes + 64;
  // The status line takes 20 bytes with a three-digit code, so a body of exactly 32 MiB still fits
  // under the cap.
  auto output = run_ssh_command(settings, relay_http_command(settings, url), kCap, deadlines);
  if (!output) {
    return err(InfoclimatError::of(InfoclimatError::Kind::SshRelay,
                                   mask_infoclimat_token(output.error().display(), api_key)));
  }
  return classify_relay_answer(*output, api_key);
}

}  // namespace nvs::relay
