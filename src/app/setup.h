#pragma once
// The setup step: data folder, database, application state, background workers, staged and
// withdrawn extensions, extension host, end of the update heartbeat.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/command_context.h"
#include "app/task_runtime.h"
#include "core/line_sink.h"
#include "core/result.h"
#include "core/stop_signal.h"
#include "platform/owned_threads.h"

namespace nvs {

inline constexpr std::string_view kDataDirEnv = "NVS_DATA_DIR";
inline constexpr std::string_view kDatabaseFileName = "nivaloe.sqlite3";

struct SetupOptions {
  std::vector<std::string> args;  // the command line, argument 0 included
  bool after_update = false;      // "--apres-maj" was given
  LineSink out;                   // progress lines; standard output when empty
  LineSink err;                   // failure lines; standard error when empty
  std::shared_ptr<EventSink> events;
};

struct SetupOutput {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ExtensionHost> host;
  std::filesystem::path data_dir;
  // The RC-5 watcher, the extension loader and the relay-configuration wait. Declared last, so that
  // they are stopped and joined before the states above are released; keep it as long as the states.
  std::unique_ptr<platform::OwnedThreads> threads;
};

// The data folder: NVS_DATA_DIR when set and not empty (created for its owner alone, with missing
// parents; `replaced` set), else the user's data folder followed by "fr.tarnoval.nivaloe" (not
// created here). A folder that cannot be made gives the file-access text of the error table.
struct DataDirChoice {
  std::filesystem::path path;
  bool replaced = false;
};
Result<DataDirChoice, std::string> resolve_data_dir();

// The first argument after the program whose lower-case form ends with ".nvs", when something
// exists at that path; later arguments are never looked at.
std::optional<std::string> find_startup_package(const std::vector<std::string>& args);

// Runs the whole setup. The error is the text to report before ending the process; `fatal` marks
// the failures that end it with code 101.
struct SetupError {
  std::string text;
  bool fatal = false;
};
Result<SetupOutput, SetupError> setup_app(const SetupOptions& options, TaskRuntime& runtime);

// Body of the "rc5-watch" thread: a pass every 2.5 s until the stop is asked, each emitting its
// "rc5-detecte" events through `events`.
void rc5_watch_loop(std::shared_ptr<EventSink> events, const StopSignal& stop,
                    std::shared_ptr<std::atomic<bool>> rescan);

}  // namespace nvs
