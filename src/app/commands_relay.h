/*
 * Declares free functions that share one signature, so a single function pointer type fits them
 * all. State and services come in through the context and inputs through the arguments, both by
 * const reference, and success and refusal alike come back in the returned Reply. A new handler
 * has to keep that signature.
 */
#pragma once
// Command handlers: SSH relay and shared Infoclimat quota. Each reads its own arguments and answers one
// Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply get_ssh_relay_status(const CommandContext& ctx, const CommandArgs& args);
Reply save_ssh_relay_config(const CommandContext& ctx, const CommandArgs& args);
Reply set_ssh_relay_enabled(const CommandContext& ctx, const CommandArgs& args);
Reply test_ssh_relay_connection(const CommandContext& ctx, const CommandArgs& args);
Reply pick_ssh_key_file(const CommandContext& ctx, const CommandArgs& args);
Reply trust_ssh_host_key(const CommandContext& ctx, const CommandArgs& args);
Reply forget_ssh_host_key(const CommandContext& ctx, const CommandArgs& args);
Reply get_relais_config_status(const CommandContext& ctx, const CommandArgs& args);
Reply quota_partage(const CommandContext& ctx, const CommandArgs& args);
Reply appareil_identite(const CommandContext& ctx, const CommandArgs& args);
Reply appareil_changer(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
