// Command handlers of the extensions: listing, enabling and disabling, removal, calls from a panel, the
// catalogue and installation.

#include "app/commands_update.h"
#include "extensions/catalogue.h"
#include "extensions/enabling.h"
#include "extensions/install.h"
#include "extensions/native.h"

namespace nvs::commands {

namespace {

// Takes the text by value so that callers can move an error they own into it without a copy.
Reply answer_text_error(std::string text) { return reject_with_text(std::move(text)); }

}  // namespace

// The rescan runs before the snapshot, so the answer reflects the extensions found now and not by
// an earlier call. With no host the page gets an empty array, not an error.
Reply list_extensions(const CommandContext& ctx, const CommandArgs&) {
  if (!ctx.host) return JsonAnswer{"[]"};
  extensions::rescan_extensions(*ctx.host);
  return JsonAnswer{extensions::extension_list_json(extensions::snapshot_extensions(*ctx.host))};
}

// Answers the extension's info after the change, so the caller can refresh its entry without
// listing again. With no host no id can be known, hence the unknown-extension refusal.
Reply set_extension_enabled(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(id, args.text("id"));
  NVS_ARG(enabled, args.boolean("enabled"));
  if (!ctx.host) return answer_text_error("extension inconnue : " + id);
  auto info = extensions::set_extension_enabled_blocking(*ctx.host, id, enabled);
  if (!info) return answer_text_error(std::move(info).error());
  return JsonAnswer{extensions::extension_info_json(*info)};
}

Reply extension_uninstall(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(id, args.text("id"));
  if (!ctx.host) return answer_text_error("extension inconnue : " + id);
  auto done = extensions::uninstall_extension(*ctx.host, id);
  if (!done) return answer_text_error(std::move(done).error());
  // Success carries no data; the text is the JSON literal null, since a JsonAnswer holds
  // serialized JSON.
  return JsonAnswer{"null"};
}

Reply extension_call(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(id, args.text("id"));
  NVS_ARG(method, args.text("method"));
  NVS_ARG(payload, args.take_json("payload"));
  if (!ctx.host) return answer_text_error("extension inconnue : " + id);
  auto result = extensions::call_extension_logged(*ctx.host, id, method, payload);
  if (!result) return answer_text_error(std::move(result).error());
  return answer_json(*result);
}

Reply extensions_catalogue(const CommandContext& ctx, const CommandArgs&) {
  if (!ctx.host) return JsonAnswer{"[]"};
  auto listings = extensions::fetch_extension_catalogue(*ctx.host, extensions::default_catalogue_source());
  if (!listings) return answer_text_error(std::move(listings).error());
  return JsonAnswer{extensions::catalogue_list_json(*listings)};
}

// Installs from the same default source that extensions_catalogue lists, so an id shown there is
// looked up in the same place. With no host that catalogue is answered as empty, hence the refusal
// that the id is not in it.
Reply extension_install(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(id, args.text("id"));
  if (!ctx.host) return answer_text_error(id + " n'est pas (ou plus) au catalogue");
  auto done = extensions::install_extension(*ctx.host, id, extensions::default_catalogue_source());
  if (!done) return answer_text_error(std::move(done).error());
  return JsonAnswer{extensions::install_result_json(*done)};
}

}  // namespace nvs::commands
