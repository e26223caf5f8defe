// Commands whose subsystem this version does not hold yet: each reads its arguments exactly as
// the page sends them, then answers that the function is not available. A subsystem that lands
// moves its handlers out of this file into its own commands_<subsystem>.cpp.

#include "app/commands_ai.h"
#include "app/commands_analysis.h"
#include "app/commands_cloud.h"
#include "app/commands_import.h"
#include "app/commands_relay.h"
#include "app/commands_share.h"
#include "app/commands_shell.h"
#include "app/commands_store.h"
#include "app/commands_update.h"
#include "app/commands_weather.h"

namespace nvs::commands {

// Takes no arguments, so there is nothing to check and the answer is the same on each call. The
// text given to not_available is the command's own name and has to follow it if the command is
// renamed.
Reply get_ssh_relay_status(const CommandContext&, const CommandArgs&) {
  return not_available("get_ssh_relay_status");
}

Reply save_ssh_relay_config(const CommandContext&, const CommandArgs& args) {
  // The check comes before the answer, so a call with a missing or malformed input is refused for
  // that reason and not as unavailable.
  NVS_ARG_CHECK(args.record("input", "SshRelayInput"));
  return not_available("save_ssh_relay_config");
}

Reply set_ssh_relay_enabled(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.boolean("enabled"));
  return not_available("set_ssh_relay_enabled");
}

Reply test_ssh_relay_connection(const CommandContext&, const CommandArgs& args) {
  // The record is optional here, unlike in save_ssh_relay_config: a test can be asked for without
  // a form.
  NVS_ARG_CHECK(args.opt_record("input", "SshRelayInput"));
  return not_available("test_ssh_relay_connection");
}

Reply pick_ssh_key_file(const CommandContext&, const CommandArgs&) {
  return not_available("pick_ssh_key_file");
}

Reply trust_ssh_host_key(const CommandContext&, const CommandArgs& args) {
  // Checked in the order host, port, fingerprint, so the first one that fails decides the refusal.
  // The port must fit 16 bits: 65535 passes and 65536 does not.
  NVS_ARG_CHECK(args.text("host"));
  NVS_ARG_CHECK(args.u16("port"));
  NVS_ARG_CHECK(args.text("fingerprint"));
  return not_available("trust_ssh_host_key");
}

Reply forget_ssh_host_key(const CommandContext&, const CommandArgs&) {
  return not_available("forget_ssh_host_key");
}

Reply get_relais_config_status(const CommandContext&, const CommandArgs&) {
  return not_available("get_relais_config_status");
}

Reply quota_partage(const CommandContext&, const CommandArgs& args) {
  // The flag is required: a call without it is refused rather than taken as false.
  NVS_ARG_CHECK(args.boolean("forcer"));
  return not_available("quota_partage");
}

Reply appareil_identite(const CommandContext&, const CommandArgs&) {
  return not_available("appareil_identite");
}

Reply appareil_changer(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("nom"));
  // Only the 8-bit range is checked here: 255 passes and 256 is refused.
  NVS_ARG_CHECK(args.u8("couleur"));
  return not_available("appareil_changer");
}

Reply infoclimat_settings(const CommandContext&, const CommandArgs&) {
  return not_available("infoclimat_settings");
}

Reply set_infoclimat_key(const CommandContext&, const CommandArgs& args) {
  // The key is checked as text and then dropped; nothing here stores it or passes it on.
  NVS_ARG_CHECK(args.text("key"));
  return not_available("set_infoclimat_key");
}

Reply set_infoclimat_refresh_minutes(const CommandContext&, const CommandArgs& args) {
  // No bound is applied to the minutes beyond what the integer reader accepts.
  NVS_ARG_CHECK(args.integer("minutes"));
  return not_available("set_infoclimat_refresh_minutes");
}

Reply get_infoclimat_quota(const CommandContext&, const CommandArgs&) {
  return not_available("get_infoclimat_quota");
}

Reply analyze_infoclimat(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("content"));
  // The station may be left out, the content may not.
  NVS_ARG_CHECK(args.opt_text("station_id"));
  return not_available("analyze_infoclimat");
}

Reply import_infoclimat(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.record("payload", "InfoclimatImportPayload"));
  return not_available("import_infoclimat");
}

Reply fetch_infoclimat(const CommandContext&, const CommandArgs& args) {
  // Import and fetch both call their argument payload; the type name is what tells the two records
  // apart.
  NVS_ARG_CHECK(args.record("payload", "InfoclimatFetchPayload"));
  return not_available("fetch_infoclimat");
}

Reply ai_analyze_file(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.record("payload", "AiFileAnalysisRequest"));
  return not_available("ai_analyze_file");
}

Reply ai_analyze_vision(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.record("payload", "AiVisionAnalysisRequest"));
  return not_available("ai_analyze_vision");
}

Reply ai_preview_parsed(const CommandContext&, const CommandArgs& args) {
  // Content is checked before mapping, so when both are wrong the refusal is about the content.
  NVS_ARG_CHECK(args.text("content"));
  NVS_ARG_CHECK(args.record("mapping", "AiFileMapping"));
  return not_available("ai_preview_parsed");
}

Reply import_ai(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.record("payload", "AiImportPayload"));
  return not_available("import_ai");
}

Reply agent_analyze(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.record("payload", "AgentRequest"));
  return not_available("agent_analyze");
}

// Reads nothing from its arguments, so unexpected ones do not change the answer.
Reply cloud_sync(const CommandContext&, const CommandArgs&) { return not_available("cloud_sync"); }

Reply share_create(const CommandContext&, const CommandArgs& args) {
  // The argument is called request here, where import_ai and agent_analyze use payload; the page
  // must send this exact name.
  NVS_ARG_CHECK(args.record("request", "ShareRequest"));
  return not_available("share_create");
}

Reply share_preview(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("code"));
  return not_available("share_preview");
}

Reply share_import(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("code"));
  // Both the code and the target are required, whereas share_preview needs the code alone.
  NVS_ARG_CHECK(args.record("target", "ImportTarget"));
  return not_available("share_import");
}

Reply share_list_issued(const CommandContext&, const CommandArgs&) {
  return not_available("share_list_issued");
}

Reply share_revoke(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("code"));
  return not_available("share_revoke");
}

Reply extensions_catalogue(const CommandContext&, const CommandArgs&) {
  return not_available("extensions_catalogue");
}

Reply extension_install(const CommandContext&, const CommandArgs& args) {
  // The id is checked as text but not looked up anywhere.
  NVS_ARG_CHECK(args.text("id"));
  return not_available("extension_install");
}

}  // namespace nvs::commands
