#pragma once
// The share service of the fake server: publishes documents under six-character codes, answers
// previews and downloads, and deletes a share given its revoke token.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fakes/fake_server.h"

namespace nvs::fakes {

inline constexpr const char* kShareService = "share";

struct FakeShare {
  std::string document;  // the published JSON text
  std::string revoke_token;
  std::string mode;
  std::uint64_t point_count = 0;
  std::uint64_t series_count = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> source_project;
};

// Shares held by the service, by code; guarded by the server's state mutex.
struct FakeShareState {
  std::map<std::string, FakeShare> shares;
};

// Routes under /nvs/api/v1/shares. Answers the service's state for tests that inspect it.
std::shared_ptr<FakeShareState> add_share_service(FakeServer& server);

}  // namespace nvs::fakes
