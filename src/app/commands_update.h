/*
 * Declares handlers that share one signature, so they can be held in a single table of function
 * pointers; a new handler must keep it. State that lasts beyond a call is reached through the
 * context, not through globals declared here.
 */
#pragma once
// Command handlers: Packages, extensions and self-update. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

// The refusal of apply_nvs_package where the running program is not the window program.
inline constexpr std::string_view kInstallFromTheWindow =
    "Les mises à jour ne s'installent pas depuis nivaloe-host : ouvrez ce paquet dans la fenêtre de Nivaloe "
    "pour l'installer.";

Reply update_settings(const CommandContext& ctx, const CommandArgs& args);
Reply set_update_mode(const CommandContext& ctx, const CommandArgs& args);
Reply set_update_channel(const CommandContext& ctx, const CommandArgs& args);
Reply skip_update_version(const CommandContext& ctx, const CommandArgs& args);
Reply check_for_update(const CommandContext& ctx, const CommandArgs& args);
Reply open_update_download(const CommandContext& ctx, const CommandArgs& args);
Reply inspect_nvs_package(const CommandContext& ctx, const CommandArgs& args);
// Replies only to refuse or to report a failure: a successful installation ends the process.
Reply apply_nvs_package(const CommandContext& ctx, const CommandArgs& args);
// Not repeatable: the call that returns the package also clears it, and later calls answer null
// until a path is set again.
Reply get_startup_package(const CommandContext& ctx, const CommandArgs& args);
Reply confirmer_demarrage_maj(const CommandContext& ctx, const CommandArgs& args);
// Clears the flag it reads, so the version is given once.
Reply consommer_apres_maj(const CommandContext& ctx, const CommandArgs& args);
Reply extensions_catalogue(const CommandContext& ctx, const CommandArgs& args);
Reply extension_install(const CommandContext& ctx, const CommandArgs& args);
Reply extension_uninstall(const CommandContext& ctx, const CommandArgs& args);
Reply set_extension_enabled(const CommandContext& ctx, const CommandArgs& args);
Reply list_extensions(const CommandContext& ctx, const CommandArgs& args);
Reply extension_call(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
