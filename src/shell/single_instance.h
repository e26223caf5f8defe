#pragma once
// One running instance per user: the first launch holds a lock and listens on a Unix socket in a
// private runtime folder; a later launch hands its command line over that socket and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace nvs::shell {

struct SecondLaunch {
  std::vector<std::string> argv;  // argument 0 first
  std::string cwd;
};

// Largest accepted message of a second launch, in bytes.
inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;

// "$XDG_RUNTIME_DIR/<identifier>", else "$HOME/.cache/<identifier>".
std::filesystem::path instance_folder();

class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend Result<std::unique_ptr<InstanceServer>, std::string> claim_instance(
      const std::filesystem::path&, const std::vector<std::string>&, std::function<void(SecondLaunch)>);
  InstanceServer() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_second_;
  std::unique_ptr<std::thread> thread_;
};

// In `folder` (created 0700 when missing; refused when owned by another user): becomes the primary
// instance and returns its server, which calls `on_second` (on its own thread) for each accepted second
// launch; or forwards `argv` to the running instance and returns null. Fails when neither works.
Result<std::unique_ptr<InstanceServer>, std::string> claim_instance(
    const std::filesystem::path& folder, const std::vector<std::string>& argv,
    std::function<void(SecondLaunch)> on_second);

}  // namespace nvs::shell
