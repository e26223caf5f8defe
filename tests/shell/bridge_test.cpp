#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include "fixture_page_assets.h"
#include "support/sandbox.h"
#include "shell/acl.h"
#include "shell/context.h"
#include "shell/dropped.h"
#include "shell/events.h"
#include "shell/stand_in_invoker.h"

using namespace nvs::shell;
using nvs::Json;

namespace {

// Members are built in the order declared, so `bridge` must stay last: it takes the context, the
// command table and the dialogs. The commands capture `this`, so a Fixture must stay where it was
// built and not be copied or moved.
struct Fixture {
  GeneratedContext ctx = generated_context(nvs::test::fixture_page_assets()).value();
  std::shared_ptr<StandInInvoker> table = std::make_shared<StandInInvoker>();
  // Atomic, so the count holds whichever thread a command runs on.
  std::atomic<int> program_calls{0};
  HeadlessDialogs dialogs{true};
  Bridge bridge{ctx, StandInInvoker::invoker(table), &dialogs, "0123456789abcdef0123456789abcdef"};

  Fixture() {
    table->add("echo", [this](const Json& args, ReplyFn reply) {
      ++program_calls;
      reply(InvokeReply::json(args));
    });
    table->add("bytes", [this](const Json&, ReplyFn reply) {
      ++program_calls;
      // The length is given because the first byte is NUL: built from the bare literal, the string
      // would be empty.
      reply(InvokeReply::bytes(std::string("\x00\xff\x10", 3)));
    });
  }

  // Turns the callback reply into a return value by waiting on a future. A call that is never
  // answered hangs here, and a second answer would make `set_value` throw.
  InvokeReply call(std::string_view name, std::string_view args, Caller caller) {
    std::promise<InvokeReply> p;
    auto f = p.get_future();
    bridge.handle(caller, name, args, [&p](InvokeReply r) { p.set_value(std::move(r)); });
    return f.get();
  }
  // Calls as the page itself would: the right token, with the frame and origin left at Caller's
  // defaults.
  InvokeReply call(std::string_view name, std::string_view args = "{}") {
    Caller c;
    c.token = bridge.token();
    return call(name, args, c);
  }
};

}  // namespace

TEST(AccessRules, GrantsCoreDefaultsAndThreeDialogsOnly) {
  const AccessRules rules = default_access_rules();
  // An exact count, so an added grant fails here even when it would pass each check in the loop.
  // The built context is held to the same 95 further down.
  EXPECT_EQ(rules.grants.size(), 95u);
  std::set<std::string> dialog;
  for (const auto& g : rules.grants) {
    EXPECT_EQ(g.window, "main");
    EXPECT_TRUE(g.local_origin);
    ASSERT_TRUE(is_shell_command(g.command)) << g.command;
    // `rfind(prefix, 0)` can match only at position 0, so it works as a "starts with" test.
    if (g.command.rfind("plugin:dialog|", 0) == 0) dialog.insert(g.command);
    for (const char* denied : {"plugin:fs|", "plugin:opener|", "plugin:usbserial|"}) {
      EXPECT_NE(g.command.rfind(denied, 0), 0u) << g.command;
    }
  }
  EXPECT_EQ(dialog,
            (std::set<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
  EXPECT_TRUE(admitted(rules, "list_projects", "main", true));
  EXPECT_TRUE(admitted(rules, "plugin:window|inner_size", "main", true));
  // Differs from the admitted call above by the window alone, and the next one by the origin
  // alone: a grant needs both to match.
  EXPECT_FALSE(admitted(rules, "plugin:window|inner_size", "other", true));
  EXPECT_FALSE(admitted(rules, "plugin:window|inner_size", "main", false));
}

TEST(Bridge, RefusalsOfTheShell) {
  Fixture fx;
  struct Case {
    const char* name;
    const char* text;
  };
  // Two refusals are told apart: an unknown plain name is "not found", a plugin command without a
  // grant is "not allowed by ACL". `confirm` is refused although `message`, `open` and `save` of
  // the same plugin are granted, so grants go by command and not by plugin.
  const Case cases[] = {
      {"nope", "Command nope not found"},
      {"plugin:fs|read_file", "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:usbserial|available_ports", "Command plugin:usbserial|available_ports not allowed by ACL"},
      {"plugin:dialog|confirm", "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|set_focus", "Command plugin:window|set_focus not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = fx.call(c.name);
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error) << c.name;
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(fx.program_calls, 0);
}

TEST(Bridge, CallsFromOtherFramesOrWithoutTheTokenNeverReachCommands) {
  Fixture fx;
  Caller wrong;
  wrong.token = "00000000000000000000000000000000";
  Caller empty;
  empty.token = "";
  Caller child;
  child.token = fx.bridge.token();
  child.top_frame = false;
  // `echo` is in the table and would answer a proper caller, so only the token or the frame can be
  // the cause. The reply text is the same for all three and does not tell which check failed.
  for (const Caller& c : {wrong, empty, child}) {
    auto r = fx.call("echo", "{}", c);
    EXPECT_EQ(r.kind, InvokeReply::Kind::Error);
    EXPECT_EQ(r.body, "Command echo not allowed by ACL");
  }
  Caller foreign;
  foreign.token = fx.bridge.token();
  foreign.local_origin = false;
  // This command is granted and answers "true" for a local caller in the next test; here only the
  // origin differs.
  EXPECT_EQ(fx.call("plugin:dialog|message", "{}", foreign).body,
            "Command plugin:dialog|message not allowed by ACL");
  EXPECT_EQ(fx.program_calls, 0);
}

TEST(Bridge, ProgramCommandsAndShellAnswers) {
  Fixture fx;
  auto echo = fx.call("echo", R"({"b":[0,255],"a":"é\u2028","n":9007199254740991})");
  ASSERT_EQ(echo.kind, InvokeReply::Kind::Json);
  // Keys come back in the order sent, not sorted. The number is 2^53 - 1, the largest integer up
  // to which a JavaScript number is exact. U+2028 is sent as a JSON escape, since a raw literal
  // keeps the backslash, and comes back as the character itself, which is why the expected text is
  // spliced from an ordinary literal.
  EXPECT_EQ(echo.body, R"({"b":[0,255],"a":"é)"
                       "\u2028"
                       R"(","n":9007199254740991})");

  auto bytes = fx.call("bytes");
  EXPECT_EQ(bytes.kind, InvokeReply::Kind::Bytes);
  // "b" marks bytes and base64 follows: 00 FF 10 splits into the six-bit groups 0, 15, 60, 16,
  // which are A, P, 8, Q.
  EXPECT_EQ(reply_envelope(bytes), "bAP8Q");

  // Answered without any table entry. The body is JSON text, hence the quotes inside the string.
  EXPECT_EQ(fx.call("plugin:app|version").body, "\"0.6.2-beta.1\"");
  EXPECT_EQ(fx.call("plugin:dialog|message", R"({"message":"Sûr ?","cancel_label":"Annuler"})").body, "true");
  // Even dialogs that accept have no path to give, so a save answers null.
  EXPECT_EQ(fx.call("plugin:dialog|save", "{}").body, "null");

  auto bad = fx.call("echo", "{not json");
  EXPECT_EQ(bad.kind, InvokeReply::Kind::Error);
  // Only the start is compared, as the rest is the parser's own wording.
  EXPECT_EQ(bad.body.rfind("invalid args `args` for command `echo`: ", 0), 0u) << bad.body;
}

TEST(Bridge, ReplyEnvelopes) {
  // The first letter gives the kind and the body follows as it is; an error's text is not quoted
  // as JSON.
  EXPECT_EQ(reply_envelope(InvokeReply::json_text("[1]")), "j[1]");
  EXPECT_EQ(reply_envelope(InvokeReply::error("Projet introuvable")), "eProjet introuvable");
  // Covers both paddings and none. The last input, 00 FB FF, gives the groups 0, 15, 47, 63 and so
  // shows the standard alphabet's "/"; it needs its length because it starts with NUL.
  const std::pair<std::string, std::string> b64[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xfb\xff", 3), "APv/"}};
  for (const auto& [in, out] : b64) EXPECT_EQ(base64_encode(in), out);
}

TEST(Bridge, ReplyRunsOnceAcrossThreads) {
  std::atomic<int> count{0};
  ReplyFn r = once([&](InvokeReply) { ++count; });
  std::vector<std::thread> ts;
  // All eight threads call the same wrapped function, so the guard has to hold between threads and
  // not just on repeated calls from one.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { r(InvokeReply::json(nullptr)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(count, 1);
}

TEST(Bridge, ScriptCarriesOnlyTheTokenAndTransport) {
  const std::string s = bridge_script(Transport::Window, "ab12'\");alert(1)//");
  // Of the token only letters and digits are left, so it cannot close the quoted string: the
  // quotes, brackets, semicolon and slashes go, and "ab12" and "alert" and "1" run together.
  EXPECT_NE(s.find("var TOKEN = 'ab12alert1';"), std::string::npos);
  EXPECT_NE(s.find("var TRANSPORT = 'window';"), std::string::npos);
  EXPECT_NE(bridge_script(Transport::Http, "t").find("var TRANSPORT = 'http';"), std::string::npos);
}

TEST(Tokens, RandomAndComparedWhole) {
  const std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_token(a, a));
  // A correct prefix, 31 of 32 characters, is not a match.
  EXPECT_FALSE(same_token(a.substr(0, 31), a));
  // An empty token matches nothing, not even another empty one.
  EXPECT_FALSE(same_token("", ""));
}

TEST(Events, DeliveredFromAnyThreadToAttachedHosts) {
  EXPECT_FALSE(emit_event("rc5-detecte", Json::object()).ok());  // nobody attached
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> got;
  // The sink gets the payload as JSON text, already serialised. The lock is there because events
  // can be emitted from another thread.
  const int id = attach_event_sink([&](const std::string& n, const std::string& p) {
    std::lock_guard lock(m);
    got.emplace_back(n, p);
  });
  std::thread t([] {
    EXPECT_TRUE(emit_event("cloud-progress", Json{{"phase", "envoi"}, {"done", 2}}).ok());
  });
  t.join();
  // A sink is still attached here, so the failure comes from the name and not from a lack of
  // listeners.
  EXPECT_FALSE(emit_event("bad name;", nullptr).ok());
  EXPECT_FALSE(emit_event("", nullptr).ok());
  // Detached before the ASSERT below, which returns at once when it fails: the sink refers to `m`
  // and `got`, which end with this function.
  detach_event_sink(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "cloud-progress");
  EXPECT_EQ(got[0].second, R"({"phase":"envoi","done":2})");
}

TEST(DroppedPaths, KeepsTheFirst200OfTheLastDrop) {
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) paths.push_back("/tmp/f" + std::to_string(i) + ".csv");
  const auto before = std::chrono::system_clock::now();
  remember_dropped_paths(paths);
  auto d = last_drop();
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->paths.size(), 200u);
  EXPECT_EQ(d->paths.front(), "/tmp/f0.csv");
  // 250 paths, f0 to f249, were dropped; keeping the first 200 ends at f199.
  EXPECT_EQ(d->paths.back(), "/tmp/f199.csv");
  EXPECT_GE(d->at, before);
  // A new drop replaces the previous one instead of adding to it.
  remember_dropped_paths({"/tmp/seul.txt"});
  EXPECT_EQ(last_drop()->paths, std::vector<std::string>{"/tmp/seul.txt"});
}

TEST(GeneratedContext, WindowIdentityAndVersion) {
  auto ctx = build_context_on_large_stack(nvs::test::fixture_page_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowConfig& w = ctx->main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Nivaloe");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 840));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(900, 600));
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.maximized);
  EXPECT_EQ(ctx->identifier, "fr.tarnoval.nivaloe");
  EXPECT_EQ(ctx->package.version, "0.6.2-beta.1");
  EXPECT_EQ(ctx->package.semver.minor, 6);
  EXPECT_EQ(ctx->package.semver.pre, "beta.1");
  // At four bytes a pixel this is 256 pixels.
  EXPECT_EQ(ctx->icon_rgba.size(), 1024u);
  EXPECT_EQ(ctx->access.grants.size(), 95u);

  // Three numeric parts are required, and a hyphen must be followed by a pre-release name.
  EXPECT_FALSE(parse_semver("0.6").ok());
  EXPECT_FALSE(parse_semver("0.6.2-").ok());
  EXPECT_FALSE(parse_semver("a.6.2").ok());
}

TEST(Dialogs, WorkersWaitForTheHostsAnswer) {
  // Must run before a host is set; without one the call returns an error instead of waiting.
  EXPECT_FALSE(message_blocking(MessageBox{}).ok());  // no host
  HeadlessDialogs accept(true);
  set_current_dialogs(&accept);
  // Stays empty if the call fails, which a plain bool could not tell from a "no".
  std::optional<bool> answer;
  std::thread worker([&] {
    MessageBox box;
    box.message = "Effacer ?";
    box.cancel_label = "Annuler";
    auto r = message_blocking(box);
    if (r.ok()) answer = r.value();
  });
  worker.join();
  auto saved = save_blocking(SaveDialog{});
  // Cleared before the ASSERT that may return early, because `accept` lives on this stack.
  set_current_dialogs(nullptr);
  EXPECT_EQ(answer, std::optional<bool>(true));
  ASSERT_TRUE(saved.ok());
  // Success with no path: a box closed without a choice is not an error.
  EXPECT_FALSE(saved->has_value());
}

namespace {

// What `pick` answers while the user dirs name `folder` for `key`, then once that folder is gone.
std::pair<std::string, std::string> with_and_without(const char* key, const std::string& name, std::string (*pick)()) {
  nvs::testing::ScratchDir dir("nvs-user-dirs");
  const auto folder = dir.path() / name;
  std::filesystem::create_directories(folder);
  nvs::testing::write_file(dir.path() / "config" / "user-dirs.dirs",
                           std::string(key) + "=\"" + folder.string() + "\"\n");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied, since the text `getenv` points to may not survive the `setenv` below. Afterwards `old`
  // serves only to tell unset from set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  // GLib caches the user folders, so without this it would keep the answers read from the former
  // configuration.
  g_reload_user_special_dirs_cache();
  const std::string with = pick();
  // No reload follows, so the configuration and GLib still name the folder: `pick` has to notice
  // by itself that it is gone.
  std::filesystem::remove(folder);
  const std::string without = pick();
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  // Drops the scratch folders from GLib's cache so that later tests see the real ones.
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(with, folder.string()) << key;
  return {with, without};
}

}  // namespace

TEST(Dialogs, SaveOpensInTheDocumentsFolderElseHome) {
  EXPECT_EQ(with_and_without("XDG_DOCUMENTS_DIR", "Mes documents", default_save_folder).second, g_get_home_dir());
}

TEST(Dialogs, TheBrowserSaveBoxProposesTheDownloadFolder) {
  const std::string without = with_and_without("XDG_DOWNLOAD_DIR", "Téléchargements perso", download_folder).second;
  // A folder that is gone is never proposed: the home folder's own download folder, else home.
  const std::string home = g_get_home_dir();
  EXPECT_TRUE(without == home + "/Downloads" || without == home + "/Téléchargements" || without == home) << without;
}

TEST(Dialogs, ATypedPathIsTakenInTheProposedFolderNeverTheWorkingFolder) {
  const std::string home = g_get_home_dir();
  const std::string folder = "/srv/partage/Téléchargements";
  // Joining is done on the text alone: "./" and "../" are kept as typed. Only "~" by itself or
  // before a slash means home, so "~autre" is an ordinary name. Absolute paths and addresses with
  // a scheme pass unchanged, and an empty entry stays empty instead of becoming the folder.
  const std::pair<std::string, std::string> cases[] = {
      {"essai_export.csv", folder + "/essai_export.csv"},
      {"sous dossier/export.txt", folder + "/sous dossier/export.txt"},
      {"./export.csv", folder + "/./export.csv"},
      {"../export.csv", folder + "/../export.csv"},
      {"/tmp/export.csv", "/tmp/export.csv"},
      {"~/export.csv", home + "/export.csv"},
      {"~", home},
      {"~autre/export.csv", folder + "/~autre/export.csv"},
      {"file:///tmp/export.csv", "file:///tmp/export.csv"},
      {"https://exemple.fr/export.csv", "https://exemple.fr/export.csv"},
      {"", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(path_in_folder(typed, folder), expected) << typed;
  // A folder that already ends in a slash gets no second one.
  EXPECT_EQ(path_in_folder("export.csv", "/"), "/export.csv");
}

TEST(Bridge, ProgramCommandsReceiveTheArgumentTextUnparsed) {
  std::string seen;
  const GeneratedContext ctx = generated_context(nvs::test::fixture_page_assets()).value();
  HeadlessDialogs dialogs{true};
  Bridge bridge{ctx,
                [&seen](InvokeRequest request, ReplyFn reply) {
                  seen = request.args_json;
                  reply(InvokeReply::json(nullptr));
                },
                &dialogs, "0123456789abcdef0123456789abcdef"};
  Caller caller;
  caller.token = bridge.token();
  // A key given twice can only be told from the text; a missing argument object reaches the dispatcher as null.
  for (const auto& [sent, received] : std::vector<std::pair<std::string, std::string>>{
           {R"({"payload":{"a":1,"a":2},"bytes":[1,2,3]})", R"({"payload":{"a":1,"a":2},"bytes":[1,2,3]})"},
           {"", "null"}}) {
    // `seen` is read right after this call, so the test relies on the command being invoked before
    // `handle` returns.
    bridge.handle(caller, "list_points", sent, [](InvokeReply) {});
    EXPECT_EQ(seen, received);
  }
}
