#pragma once
// Native dialogs as the shell offers them. The window host shows them with GTK on its main thread;
// callbacks may run on that thread. The blocking helpers are for worker threads only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace nvs::shell {

struct MessageBox {
  std::string message;
  std::string title;
  std::string kind;                         // "info", "warning", "error"
  std::string ok_label;                     // empty: the default label
  std::optional<std::string> cancel_label;  // set: two buttons
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialog {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

struct SaveDialog {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// The folder a save dialog opens in when it is given no folder: the user's documents folder (XDG),
// else the home folder.
std::string default_save_folder();

// The folder the browser host's save box proposes: the user's download folder (XDG), else
// ~/Downloads or ~/Téléchargements when one exists, else the home folder.
std::string download_folder();

// A path typed in a file box, taken in `folder` when it is relative; "~" and "~/…" stand for the
// home folder. Absolute paths and file URLs are kept as they are.
std::string path_in_folder(const std::string& typed, const std::string& folder);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // true when the user chose the OK button.
  virtual void message(MessageBox box, std::function<void(bool)> done) = 0;
  // The chosen paths; nothing when cancelled.
  virtual void open(OpenDialog dlg, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(SaveDialog dlg, std::function<void(std::optional<std::string>)> done) = 0;
};

// Dialogs of the running host, or null when none runs. Set by the host.
Dialogs* current_dialogs();
void set_current_dialogs(Dialogs* dialogs);

// Worker-thread helpers: ask the running host's dialogs and wait for the answer.
Result<bool, std::string> message_blocking(MessageBox box);
Result<std::optional<std::vector<std::string>>, std::string> open_blocking(OpenDialog dlg);
Result<std::optional<std::string>, std::string> save_blocking(SaveDialog dlg);

// Readers of the page's dialog arguments.
MessageBox message_box_from_json(const Json& args);
OpenDialog open_dialog_from_json(const Json& args);
SaveDialog save_dialog_from_json(const Json& args);

// Answers dialogs without a person: one-button boxes are acknowledged, two-button boxes and file
// dialogs are cancelled (or accepted when `accept` is set). Used by the loopback host.
class HeadlessDialogs : public Dialogs {
 public:
  explicit HeadlessDialogs(bool accept = false) : accept_(accept) {}
  void message(MessageBox box, std::function<void(bool)> done) override;
  void open(OpenDialog dlg, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(SaveDialog dlg, std::function<void(std::optional<std::string>)> done) override;

 private:
  bool accept_;
};

}  // namespace nvs::shell
