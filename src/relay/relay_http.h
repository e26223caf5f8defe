#pragma once
// Infoclimat requests relayed through the SSH relay: curl runs on the server, which appends one
// line per call to its journal; the answer is classified like a direct one. Blocking.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "relay/infoclimat_error.h"
#include "relay/relay_settings.h"
#include "relay/ssh_client.h"

namespace nvs::relay {

// An Infoclimat answer is read whole, directly or through the relay: a larger one is refused.
inline constexpr std::uint64_t kInfoclimatAnswerMaxBytes = 32 << 20;
// The refusal of a larger answer ("Réponse Infoclimat illisible : réponse de plus de 32 Mio").
InfoclimatError infoclimat_answer_too_large();

// The text in single quotes for a POSIX shell, each "'" written '\''.
std::string shell_single_quote(std::string_view text);

// The command that appends this device's journal line; empty when the settings carry no valid
// identity (identifier of 16 hexadecimal digits, colour 0 to 7).
std::string relay_journal_prefix(const SshRelaySettings& settings);

// The whole remote command for one GET of `url`.
std::string relay_http_command(const SshRelaySettings& settings, std::string_view url);

// Runs the GET on the relay; the body of a 2xx answer, or an error whose texts never show the key.
Result<std::string, InfoclimatError> relay_http_get(const SshRelaySettings& settings, std::string_view url,
                                                    std::string_view api_key, const SshDeadlines& deadlines = {});

// The answer of curl (exit status and both streams) classified as above; exposed for tests.
Result<std::string, InfoclimatError> classify_relay_answer(const SshCommandOutput& output, std::string_view api_key);

}  // namespace nvs::relay
