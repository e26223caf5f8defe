#pragma once
// The writes that run on the task runtime (imports, fetches, store edits, logger commands,
// exchanges with a server, extensions, saved files), so that closing the window can ask first
// instead of ending them silently.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nvs {

// What a command writes while it runs, for the question asked at closing; none for commands that
// write nothing lasting.
enum class WriteKind { Import, Fetch, Edit, Logger, Server, Extension, File };  // as the question names them
std::optional<WriteKind> write_kind_of(std::string_view command);

class WritesInProgress {
 public:
  // Held while the write runs; its end releases it.
  using Hold = std::shared_ptr<void>;
  Hold start(WriteKind kind);
  // The question to ask before closing ("Un import est en cours…"), or none when nothing runs.
  std::optional<std::string> closing_question() const;

 private:
  mutable std::mutex mutex_;
  std::map<WriteKind, std::size_t> running_;
};

}  // namespace nvs
