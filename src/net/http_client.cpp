/*
 * Sends HTTP requests through libcurl and returns either the answer or a classified transport
 * failure. create initialises libcurl once per process and builds an Impl holding the options, the
 * idle handles and the DNS and TLS session share. send checks the request, acquires and configures
 * a handle, and runs the transfer while on_header and on_body fill an Exchange on its stack. It
 * then releases the handle and produces a Response or a TransportError. Helpers decide which
 * addresses are acceptable, read a base address from the environment, and check header values.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/helpers.h"

namespace nvs::net {

namespace {

// curl_global_init acts on the whole process, so it runs under this flag; the stored result lets
// later create calls report the same failure without a second attempt.
std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// Folds A–Z only, whatever the locale. The sizes are compared first because std::equal reads as
// many bytes from b as a holds.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Visible ASCII, space, tab and bytes above 0x7F; no control characters.
bool valid_header_value(std::string_view value) {
  // Refusing CR and LF keeps a value from ending its line and starting another header.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, byte 0xE9 would be -23 and count as a control character; as unsigned
    // it is 233 and passes.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Accepts the characters of an HTTP token, so no space, colon or line end. send applies it to the
// request method as well as to header names.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// The result is a view into the caller's buffer. CR and LF are dropped at the end only, because
// header lines reach on_header with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Groups libcurl codes into the kinds callers can act on. os_errno matters only for a failed
// connection, where it separates a refusal from other causes; a write error falls to Other, so
// send handles truncation and aborts itself.
TransportErrorKind kind_of(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::NameResolution;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? TransportErrorKind::ConnectionRefused : TransportErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportErrorKind::InvalidUrl;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportErrorKind::Interrupted;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportErrorKind::TooManyRedirects;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return TransportErrorKind::Setup;
    default:
      return TransportErrorKind::Other;
  }
}

// Removes every occurrence of `secret` from `text`.
void redact(std::string& text, std::string_view secret) {
  // An empty string is found at every position, so without this return the loop would insert masks
  // without end.
  if (secret.empty()) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "<adresse>");
    // 9 is the length of "<adresse>". The search resumes after the mask, so this number must
    // change along with that text.
    pos += 9;
  }
}

// Same loop with a chosen mask. Resuming after it matters when the mask contains the secret: with
// "*" masked by "***", "a*b" becomes "a***b" and the search goes on from "b".
void redact_with(std::string& text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + mask.size())) {
    text.replace(pos, secret.size(), mask);
  }
}

// State of one transfer, reached by both callbacks through their user pointer. It must outlive
// curl_easy_perform.
struct Exchange {
  Response response;
  std::size_t cap = 0;
  std::size_t received = 0;
  // Not owned: points at the request's body_sink, or is null when the body is collected in
  // response.body.
  const BodySink* sink = nullptr;
  bool aborted = false;
};

// Returning anything but n makes libcurl stop with CURLE_WRITE_ERROR; the aborted and truncated
// flags tell send which reason applied.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view chunk(data, n);
  bool cut = false;
  // received never exceeds cap, so the subtraction cannot wrap. With cap 10, 8 bytes received and
  // a chunk of 5, 2 bytes are kept and the transfer is cut. A body of exactly cap bytes is not
  // marked truncated.
  if (ex->cap != 0 && n > ex->cap - ex->received) {
    chunk = chunk.substr(0, ex->cap - ex->received);
    cut = true;
  }
  ex->received += chunk.size();
  if (ex->sink != nullptr) {
    // When the cap is already reached the kept part is empty, and the sink is not called for it.
    if (!chunk.empty() && !(*ex->sink)(chunk)) {
      ex->aborted = true;
      return 0;
    }
  } else {
    ex->response.body.append(chunk);
  }
  if (cut) {
    ex->response.truncated = true;
    return 0;  // stops the transfer; not reported as a failure
  }
  return n;
}

// Lower-case host of an address, without brackets; none when the address does not parse.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  // The copy supplies the terminating NUL that a string_view does not guarantee. With flags 0, an
  // address without a scheme is an error, not a guess.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string h = host;
      std::transform(h.begin(), h.end(), h.begin(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      });
      // libcurl gives IPv6 hosts in brackets: "[::1]" becomes "::1", the form is_loopback_host
      // compares with.
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      out.emplace(scheme, h);
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// True when the address carries a user name or password ("https://user@host"), which would be sent.
bool has_user_info(std::string_view url) {
  CURLU* u = curl_url();
  // If no parser can be allocated, answer as if credentials were present, so that the caller
  // refuses the address.
  if (!u) return true;
  // Stays true when parsing fails, which makes url_is_secure_or_loopback refuse a malformed
  // address.
  bool found = true;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* user = nullptr;
    char* password = nullptr;
    // The password is asked for only when there is no user name. Pointers left null are accepted
    // by curl_free.
    found = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
            curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    curl_free(user);
    curl_free(password);
  }
  curl_url_cleanup(u);
  return found;
}

// Compares text only and resolves no name. The host must already be lower-case and without
// brackets, as scheme_and_host returns it.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Comparing end with the end of the part rejects trailing characters, as in "1a"; ec covers
    // non-digits and numbers too large for unsigned.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// libcurl passes one complete header line per call, without a terminating NUL. Returning the full
// size lets the transfer go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): keep only the last one's headers.
    ex->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

}  // namespace

bool url_is_secure_or_loopback(std::string_view url) {
  if (has_user_info(url)) return false;
  auto parts = scheme_and_host(url);
  if (!parts) return false;
  if (parts->first == "https") return true;
  return parts->first == "http" && is_loopback_host(parts->second);
}

std::string service_base_url(std::string_view fallback, const char* env_var) {
  const char* value = std::getenv(env_var);
  // An unset or empty variable gives the fallback without any message.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  std::string_view v = value;
  if (url_is_secure_or_loopback(v)) {
    while (v.ends_with('/')) v.remove_suffix(1);
    return std::string(v);
  }
  static std::mutex reported_mutex;
  static std::vector<std::string> reported;  // one line per variable and run
  // Held through the search, the insertion and the print, so two threads refusing the same
  // variable produce one line.
  std::lock_guard lock(reported_mutex);
  if (std::find(reported.begin(), reported.end(), env_var) != reported.end()) return std::string(fallback);
  reported.emplace_back(env_var);
  std::fprintf(stderr,
               "[nvs] %s refusée : seules les adresses https (ou http vers cette machine) sont acceptées ; "
               "adresse par défaut conservée.\n",
               env_var);
  return std::string(fallback);
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
  };
  // The views point at static text and stay valid for the whole run. A status absent from the
  // table, such as 306 or 0, gets the placeholder.
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

std::string status_with_reason(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

std::string too_large_answer_text(std::size_t cap) { return "réponse trop volumineuse, limite " + binary_size_text(cap); }

// Stricter than valid_header_value, which lets bytes above 0x7F through. An empty value passes
// here.
bool is_visible_ascii_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// Unlike the check above, it refuses an empty value, spaces and tabs.
bool is_visible_ascii_token(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7E;
  });
}

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::Setup: return "setup";
    case TransportErrorKind::InvalidUrl: return "invalid-url";
    case TransportErrorKind::NameResolution: return "name-resolution";
    case TransportErrorKind::ConnectionRefused: return "connection-refused";
    case TransportErrorKind::Connect: return "connect";
    case TransportErrorKind::Tls: return "tls";
    case TransportErrorKind::Timeout: return "timeout";
    case TransportErrorKind::Interrupted: return "interrupted";
    case TransportErrorKind::TooManyRedirects: return "too-many-redirects";
    case TransportErrorKind::Refused: return "refused";
    case TransportErrorKind::Aborted: return "aborted";
    case TransportErrorKind::Other: return "other";
  }
  // Reached only for a value outside the enumerators. Having no default case lets the compiler
  // warn when a new kind is not handled.
  return "other";
}

// Returns a copy, so the result does not depend on the Response staying alive. With repeated
// headers, the earliest to arrive wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

// Everything the requests of one client share. The pool members are mutable because send is const
// yet takes and returns handles.
struct HttpClient::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so a DNS lookup does not wait
  // for TLS session access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  mutable std::mutex pool_mutex;
  mutable std::vector<CURL*> idle;

  // Handles go first: libcurl refuses to clean up a share that handles still use. The share's
  // mutexes are members, so they are still alive while this body runs.
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // Takes the most recently released handle, or creates one when none is idle. The handle belongs
  // to the caller until release; null means libcurl could not create it.
  CURL* acquire() const {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // The reset also drops the options pointing at send's local variables, so the next user inherits
  // nothing from this request. Beyond max_idle_handles the handle is closed with its connections;
  // a limit of 0 keeps none.
  void release(CURL* h) const {
    curl_easy_reset(h);  // keeps the handle's live connections
    std::lock_guard lock(pool_mutex);
    if (idle.size() < options.max_idle_handles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// The access mode is ignored: shared and exclusive requests alike take the mutex exclusively.
// share_unlock must use the same index.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

Result<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(ClientOptions options) {
  if (!valid_header_value(options.user_agent)) {
    return err(TransportError{TransportErrorKind::Setup, "user agent is not a valid header value", std::nullopt});
  }
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return err(TransportError{TransportErrorKind::Setup, curl_easy_strerror(g_curl_init_result), std::nullopt});
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (!impl->share) return err(TransportError{TransportErrorKind::Setup, "curl_share_init failed", std::nullopt});
  // The locks are installed before any handle uses the share, since parallel requests reach it
  // from several threads. The user pointer stays valid when impl is moved below, because moving a
  // unique_ptr does not move the object.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Only DNS answers and TLS sessions are shared. Open connections stay with their own handle,
  // which is why handles are pooled.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<Response, TransportError> HttpClient::get(const std::string& url) const {
  Request request;
  request.url = url;
  return send(request);
}

Result<Response, TransportError> HttpClient::send(const Request& request) const {
  // The checks come before acquire, so a refused request has no handle to give back.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return err(TransportError{TransportErrorKind::Setup, "invalid request header", std::nullopt});
    }
  }
  if (!valid_header_name(request.method)) {
    return err(TransportError{TransportErrorKind::Setup, "invalid request method", std::nullopt});
  }

  const ClientOptions& o = impl_->options;
  // Covers the first address only; redirect targets are restricted by CURLOPT_REDIR_PROTOCOLS_STR
  // below.
  if (o.secure_only && !url_is_secure_or_loopback(request.url)) {
    return err(TransportError{TransportErrorKind::Refused,
                              "adresse refusée : seul https est accepté (http seulement vers cette machine)",
                              std::nullopt});
  }

  CURL* h = impl_->acquire();
  if (!h) return err(TransportError{TransportErrorKind::Setup, "curl_easy_init failed", std::nullopt});

  Exchange ex;
  ex.cap = request.max_body_bytes;
  ex.sink = request.body_sink ? &request.body_sink : nullptr;
  // Zero-filled so that a first byte still at zero shows that libcurl wrote no detail;
  // curl_easy_strerror then supplies the message.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would remove
    // that header.
    std::string line = name + (value.empty() ? ";" : ": " + value);
    header_list = curl_slist_append(header_list, line.c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  // Keeps libcurl from using signals for time-outs, which is unsuitable when several threads send
  // at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // With secure_only, a redirect to plain http is not followed, even towards a loopback host that
  // would be accepted as a first address.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, o.secure_only ? "https" : "http,https");
  if (!o.ca_pem.empty()) {
    // CURL_BLOB_COPY makes libcurl keep its own copy, so the local blob may go out of scope.
    curl_blob blob{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Bounds each chunk given to the sink to the 8,192 bytes promised by BodySink.
  if (ex.sink != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, in addition to the chain check above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);

  // POST, PUT and PATCH go through the body path even when empty, which gives them a body of
  // length zero.
  const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || sends_body) {
    // CURLOPT_POSTFIELDS below makes the request a POST; this replaces only the method word, so a
    // PUT, or a GET with a body, keeps its own name.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    // libcurl does not copy these bytes; request outlives the blocking call. The explicit size
    // lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  long os_errno = 0;
  // Read before release, after which another thread may take the handle and start its own
  // transfer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl_slist_free_all(header_list);
  impl_->release(h);

  // on_body stopped the transfer at the cap on purpose, so the shortened body counts as a
  // successful answer.
  if (code == CURLE_WRITE_ERROR && ex.response.truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    TransportError e;
    // aborted is tested first because a sink that stops also ends in CURLE_WRITE_ERROR, which
    // kind_of would report as Other.
    e.kind = ex.aborted ? TransportErrorKind::Aborted : kind_of(code, os_errno);
    e.message = ex.aborted ? std::string("lecture arrêtée par le destinataire")
                : errbuf[0] != '\0' ? std::string(errbuf.data())
                                    : std::string(curl_easy_strerror(code));
    for (const auto& secret : request.sensitive_values) redact_with(e.message, secret, "***");
    redact(e.message, request.url);
    // The query string is also masked when it appears alone, but only from 8 characters after the
    // question mark: a short one such as "a=1" could match unrelated words of the message.
    if (auto q = request.url.find('?'); q != std::string::npos && request.url.size() - q > 8) redact(e.message, std::string_view(request.url).substr(q + 1));
    if (status != 0) e.status = status;
    return err(std::move(e));
  }
  // Any HTTP status arrives here, 404 or 503 included; callers use success() to tell them apart.
  ex.response.status = status;
  return std::move(ex.response);
}

}  // namespace nvs::net
