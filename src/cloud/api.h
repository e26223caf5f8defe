#pragma once
// The exchanges of the cloud protocol with the maker's server: account, change list and records.
// Blocking; run them on the blocking pool. No exchange is retried here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_error.h"
#include "core/result.h"
#include "net/http_client.h"

namespace nvs::cloud {

inline constexpr std::size_t kAccountAnswerCap = 65536;
inline constexpr std::size_t kChangesStreamCap = 16777216;
inline constexpr std::size_t kChangesBufferedCap = 2097152;
inline constexpr std::size_t kRecordCap = 52428800;

// One client per account operation or synchronisation run; safe to share between threads.
struct CloudClient {
  std::shared_ptr<net::HttpClient> http;
  std::string base;  // the API base, without trailing '/'
};

// 10 s to connect, 60 s per exchange, no redirect followed; https only, or http to a loopback host.
// Answers are read up to each exchange's cap; tokens never appear in error texts.
Result<CloudClient, CloudError> cloud_http_client(std::string base);

struct PreloginResponse {
  std::string kdf_salt;
};
struct LoginResponse {
  std::string token;
  std::int64_t expires_at = 0;
  std::string kdf_salt;
  std::string wrapped_key;
};
struct RegisterResponse {
  std::string token;
  std::int64_t expires_at = 0;
};
struct CloudRecordMeta {
  std::string key;
  std::int64_t seq = 0;
  bool deleted = false;
  std::uint64_t size = 0;
};
struct ChangesResponse {
  std::int64_t seq = 0;
  bool more = false;
  std::vector<CloudRecordMeta> records;
};

// Prelogin and login: a 4xx is "Identifiant ou mot de passe incorrect."; any other failure status (a server
// failure, a redirect) is BadResponse "HTTP {status} {reason}". An answer cut at its cap is BadResponse
// "réponse trop volumineuse, limite {cap}" (also for registration and the change list).
Result<PreloginResponse, CloudError> fetch_prelogin(const CloudClient& c, std::string_view account);
Result<LoginResponse, CloudError> post_login(const CloudClient& c, std::string_view account, std::string_view auth_key);
Result<RegisterResponse, CloudError> post_register(const CloudClient& c, std::string_view account,
                                                   std::string_view invite, std::string_view kdf_salt,
                                                   std::string_view auth_key, std::string_view wrapped_key);
void post_logout(const CloudClient& c, std::string_view token);
Result<ChangesResponse, CloudError> fetch_changes(const CloudClient& c, std::string_view token, std::int64_t since);
// The buffered form: none on any failure.
std::optional<ChangesResponse> fetch_changes_buffered(const CloudClient& c, std::string_view token,
                                                      std::int64_t since);
// None on any failure, or for a key that does not pass `is_valid_record_key`.
std::optional<std::string> download_record(const CloudClient& c, std::string_view token, std::string_view key);
// Seals and sends; the sealed size when the server stored it.
std::optional<std::uint64_t> put_sealed_record(const CloudClient& c, std::string_view token, std::string_view key,
                                               std::string_view data_key, std::string_view payload);
// Seals and sends; true when the server stored it.
bool upload_record(const CloudClient& c, std::string_view token, std::string_view key, std::string_view data_key,
                   std::string_view payload);
void delete_record(const CloudClient& c, std::string_view token, std::string_view key);

// Change pages read from JSON text; the message is the JSON reader's.
Result<ChangesResponse, std::string> parse_changes(std::string_view text);

}  // namespace nvs::cloud
