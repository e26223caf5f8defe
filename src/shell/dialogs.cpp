/*
 * Turns the host's callback-style dialogs into calls that worker threads can wait on, through one
 * process-wide pointer that the host sets. Each blocking helper first checks that pointer and the
 * current thread, then starts the dialog and sleeps on a future that the dialog's callback fills.
 * The JSON readers build the structs these helpers take, and treat wrongly typed fields as absent.
 * HeadlessDialogs calls back at once, before its methods return.
 */
#include "shell/dialogs.h"

#include <atomic>
#include <future>
#include <memory>

#include <glib.h>

#include "shell/main_thread.h"

namespace nvs::shell {

namespace {

std::atomic<Dialogs*> g_dialogs{nullptr};

// The window shows dialogs from its loop: waiting for one on that thread would never end.
Dialogs* dialogs_for_worker(std::string& why) {
  // A single load, so the pointer tested is the one returned even if the host changes it
  // meanwhile.
  Dialogs* d = g_dialogs.load();
  if (!d) {
    why = "no window to show the dialog";
  } else if (on_main_thread()) {
    why = "a dialog cannot be awaited on the main thread";
    d = nullptr;
  }
  return d;
}

// GLib gives null for a special folder that is not configured, and a configured one may not exist.
bool is_folder(const gchar* path) { return path && g_file_test(path, G_FILE_TEST_IS_DIR); }

std::string str_field(const Json& o, const char* key) {
  if (o.is_object()) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Only a JSON true counts: 1 or "true" reads as false.
bool bool_field(const Json& o, const char* key) {
  if (o.is_object()) {
    auto it = o.find(key);
    if (it != o.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

// An entry with no usable name or extensions still yields a filter, left empty, so the list keeps
// the page's count and order.
std::vector<FileFilter> filters_of(const Json& o) {
  std::vector<FileFilter> out;
  if (!o.is_object() || !o.contains("filters") || !o["filters"].is_array()) return out;
  for (const auto& f : o["filters"]) {
    FileFilter ff;
    ff.name = str_field(f, "name");
    if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(ff));
  }
  return out;
}

// "scheme://…" or "file:…": left to the reader of the choice, which takes file URLs and refuses others.
bool looks_like_url(const std::string& text) {
  const std::size_t sep = text.find("://");
  return text.starts_with("file:") || (sep != std::string::npos && sep > 0 && text.find('/') == sep + 1);
}

}  // namespace

Dialogs* current_dialogs() { return g_dialogs.load(); }
void set_current_dialogs(Dialogs* dialogs) { g_dialogs.store(dialogs); }

std::string default_save_folder() {
  const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (is_folder(documents)) return documents;
  return g_get_home_dir();
}

std::string download_folder() {
  const gchar* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (is_folder(xdg)) return xdg;
  const std::string home = g_get_home_dir();
  for (const char* name : {"Downloads", "Téléchargements"}) {
    const std::string folder = home + "/" + name;
    if (is_folder(folder.c_str())) return folder;
  }
  return home;
}

std::string path_in_folder(const std::string& typed, const std::string& folder) {
  if (typed.empty() || g_path_is_absolute(typed.c_str()) || looks_like_url(typed)) return typed;
  if (typed == "~") return g_get_home_dir();
  // substr(1) keeps the slash: "~/a.txt" becomes home + "/a.txt". "~bob/a.txt" is not expanded and
  // lands in `folder`.
  if (typed.starts_with("~/")) return std::string(g_get_home_dir()) + typed.substr(1);
  if (folder.ends_with('/')) return folder + typed;
  return folder + "/" + typed;
}

Result<bool, std::string> message_blocking(MessageBox box) {
  std::string why;
  Dialogs* d = dialogs_for_worker(why);
  if (!d) return err(why);
  // The promise is shared because std::function needs a copyable callback and a promise only
  // moves. The callback must run exactly once: a second set_value throws, and one kept without
  // being called leaves this thread waiting.
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  d->message(std::move(box), [p](bool ok) { p->set_value(ok); });
  return f.get();
}

// An error means the dialog could not be asked for; a success holding nullopt means it was
// cancelled.
Result<std::optional<std::vector<std::string>>, std::string> open_blocking(OpenDialog dlg) {
  std::string why;
  Dialogs* d = dialogs_for_worker(why);
  if (!d) return err(why);
  auto p = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto f = p->get_future();
  d->open(std::move(dlg), [p](std::optional<std::vector<std::string>> r) { p->set_value(std::move(r)); });
  return f.get();
}

Result<std::optional<std::string>, std::string> save_blocking(SaveDialog dlg) {
  std::string why;
  Dialogs* d = dialogs_for_worker(why);
  if (!d) return err(why);
  auto p = std::make_shared<std::promise<std::optional<std::string>>>();
  auto f = p->get_future();
  d->save(std::move(dlg), [p](std::optional<std::string> r) { p->set_value(std::move(r)); });
  return f.get();
}

MessageBox message_box_from_json(const Json& args) {
  MessageBox b;
  b.message = str_field(args, "message");
  b.title = str_field(args, "title");
  b.kind = str_field(args, "kind");
  b.ok_label = str_field(args, "ok_label");
  // Presence decides the button count, so an empty string still gives a second button; str_field
  // would hide that difference.
  if (args.is_object() && args.contains("cancel_label") && args["cancel_label"].is_string()) {
    b.cancel_label = args["cancel_label"].get<std::string>();
  }
  return b;
}

OpenDialog open_dialog_from_json(const Json& args) {
  OpenDialog d;
  d.title = str_field(args, "title");
  d.default_path = str_field(args, "default_path");
  d.filters = filters_of(args);
  d.multiple = bool_field(args, "multiple");
  d.directory = bool_field(args, "directory");
  return d;
}

SaveDialog save_dialog_from_json(const Json& args) {
  SaveDialog d;
  d.title = str_field(args, "title");
  d.default_path = str_field(args, "default_path");
  d.filters = filters_of(args);
  return d;
}

// With one button the answer is true; with a cancel label it is `accept_`.
void HeadlessDialogs::message(MessageBox box, std::function<void(bool)> done) {
  done(!box.cancel_label || accept_);
}

void HeadlessDialogs::open(OpenDialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  done(std::nullopt);
}

void HeadlessDialogs::save(SaveDialog, std::function<void(std::optional<std::string>)> done) {
  done(std::nullopt);
}

}  // namespace nvs::shell
