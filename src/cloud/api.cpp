/*
 * Speaks the cloud protocol over HTTP: it builds a request from the client's base address, sends
 * it once, and turns the answer into a typed value, an error or none. Calls that read an answer
 * body go through `exchange`, which sorts the outcome into answer, send failure or read failure;
 * the order in which a caller tests these decides which text the user sees. JSON answers are read
 * field by field, and a missing or mistyped field refuses the whole answer. Record keys are
 * checked before they enter a URL, and payloads are sealed before upload.
 */
#include "cloud/api.h"

#include <iostream>
#include <utility>

#include "cloud/record_keys.h"
#include "cloud/sealed.h"
#include "core/json_strict.h"
#include "crypto/bytes.h"
#include "core/identity.h"
#include "core/json_read.h"

namespace nvs::cloud {

namespace {

const char* const kBadCredentials = "Identifiant ou mot de passe incorrect.";

bool success(long status) { return status >= 200 && status <= 299; }

// A refused account exchange: the server's own refusals (4xx) are the user's credentials; a server
// failure or a redirect says so with its status.
CloudError account_refusal(long status) {
  // 401, 403 and 404 give the same text, so the message does not tell a wrong account from a wrong
  // password. A 302 or 503 falls through and shows its number.
  if (status >= 400 && status <= 499) return CloudError::message(kBadCredentials);
  return CloudError::bad_response("HTTP " + net::status_with_reason(status));
}

CloudError too_large(std::size_t cap) { return CloudError::bad_response(net::too_large_answer_text(cap)); }

// The path is appended without escaping. It must start with '/', since the base has lost its
// trailing slashes, and its variable part must already be fit for a URL.
net::Request request(const CloudClient& c, std::string method, std::string_view path) {
  net::Request r;
  r.method = std::move(method);
  r.url = c.base + std::string(path);
  return r;
}

void add_bearer(net::Request& r, std::string_view token) {
  if (!net::is_visible_ascii_token(token)) return;  // an unusable token is not sent; the server refuses the call
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // Copies the header added just above, so the two lines must stay together. Listing the value
  // marks the token as something error texts must not show.
  r.sensitive_values.push_back(r.headers.back().second);
}

void add_json_body(net::Request& r, const Json& body) {
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = write_json_exact(body);
}

// The answer of an exchange whose body is read whatever the status: a read failure is a failure
// that struck after the status line arrived.
struct Exchange {
  std::optional<net::Response> response;
  std::optional<net::TransportError> send_error;
  std::optional<net::TransportError> read_error;
  // Stays 0 when no status line arrived; it is also set beside `read_error`, so a caller can judge
  // the status of an answer whose body was lost.
  long status = 0;
};

// On return exactly one of `response`, `send_error` and `read_error` is set. A caller may
// dereference `response` without a test only after it has returned on both errors. The request
// stays with the caller, who can wipe its body afterwards.
Exchange exchange(const CloudClient& c, net::Request& r, std::size_t cap) {
  Exchange ex;
  r.max_body_bytes = cap;
  auto res = c.http->send(r);
  if (res) {
    ex.status = res->status;
    ex.response = std::move(*res);
  } else if (res.error().status) {
    // An error with a status struck after the status line: a 200 whose body broke off lands here
    // with status 200.
    ex.status = *res.error().status;
    ex.read_error = std::move(res.error());
  } else {
    ex.send_error = std::move(res.error());
  }
  return ex;
}

Result<Json, std::string> parse_object_text(std::string_view text, const char* type_name,
                                            std::size_t ceiling) {
  auto v = parse_json_strict(text, ceiling);
  if (!v) return err(std::move(v.error()));
  if (!v->is_object()) return err(invalid_type_text(*v, std::string("struct ") + type_name));
  return std::move(*v);
}

// Absence is settled before the reader is asked, so a missing key is an error and does not leave
// `out` at its default. Both failures fill `error`, which lets callers tell them from a message
// still held in the reader.
bool required_i64(JsonRecordReader& r, const Json& obj, const char* key, std::int64_t& out, std::string& error) {
  if (!obj.contains(key)) {
    error = std::string("missing field `") + key + "`";
    return false;
  }
  if (!r.int64_or_default(key, out)) {
    error = r.take_error();
    return false;
  }
  return true;
}

Result<CloudRecordMeta, std::string> parse_meta(const Json& v) {
  if (!v.is_object()) return err(invalid_type_text(v, "struct CloudRecordMeta"));
  CloudRecordMeta m;
  JsonRecordReader r(v);
  std::string e;
  if (!r.text("key", m.key)) return err(r.take_error());
  if (!required_i64(r, v, "seq", m.seq, e)) return err(e);
  if (!v.contains("deleted")) return err(std::string("missing field `deleted`"));
  if (!r.boolean_or_default("deleted", m.deleted)) return err(r.take_error());
  auto size = v.find("size");
  if (size == v.end()) return err(std::string("missing field `size`"));
  auto n = read_unsigned(*size, UINT64_MAX, "u64");
  if (!n) return err(std::move(n.error()));
  m.size = *n;
  return m;
}

}  // namespace

// Trailing slashes are stripped in a loop: a base ending in "/api//" ends in "/api", and adding
// "/cloud/login" then gives single slashes.
Result<CloudClient, CloudError> cloud_http_client(std::string base) {
  net::ClientOptions o;
  o.user_agent = std::string(identity::kProductName) + "/" + std::string(identity::kVersion);
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(60);
  // A redirect comes back as a plain 3xx, which `success` rejects, so tokens and authentication
  // keys are not carried on to another address.
  o.follow_redirects = false;
  o.secure_only = true;
  auto http = net::HttpClient::create(std::move(o));
  if (!http) return err(CloudError::unreachable("Erreur client HTTP : " + http.error().message));
  while (base.ends_with('/')) base.pop_back();
  return CloudClient{std::move(*http), std::move(base)};
}

Result<PreloginResponse, CloudError> fetch_prelogin(const CloudClient& c, std::string_view account) {
  auto r = request(c, "GET", "/cloud/prelogin/" + std::string(account));
  auto ex = exchange(c, r, kAccountAnswerCap);
  if (ex.send_error) return err(CloudError::unreachable("Impossible de joindre le serveur : " + ex.send_error->message));
  // The status is tested before the read error, so a 404 whose body broke off still counts as
  // refused credentials. `post_login` tests in the other order.
  if (!success(ex.status)) return err(account_refusal(ex.status));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture pré-connexion : " + ex.read_error->message));
  if (ex.response->truncated) return err(too_large(kAccountAnswerCap));
  auto obj =
      parse_object_text(ex.response->body, "PreloginResponse", json_answer_ceiling(ex.response->body.size()));
  PreloginResponse out;
  if (obj) {
    JsonRecordReader rd(*obj);
    if (rd.text("kdf_salt", out.kdf_salt)) return out;
    obj = err(rd.take_error());
  }
  return err(CloudError::bad_response("Réponse serveur invalide : " + obj.error()));
}

Result<LoginResponse, CloudError> post_login(const CloudClient& c, std::string_view account, std::string_view auth_key) {
  auto r = request(c, "POST", "/cloud/login");
  Json body = Json::object();
  body["account"] = account;
  body["auth_key"] = auth_key;
  add_json_body(r, body);
  // The key is held here in the JSON value and in the serialised body. The first can go once the
  // body is written, the second only after the exchange.
  crypto::wipe(body["auth_key"].get_ref<std::string&>());
  auto ex = exchange(c, r, kAccountAnswerCap);
  crypto::wipe(r.body);
  if (ex.send_error) return err(CloudError::unreachable("Impossible de joindre le serveur : " + ex.send_error->message));
  // Here the read error wins over the status: a 401 with a broken body is reported as Unreachable.
  // Past this line `ex.response` is set.
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture réponse login : " + ex.read_error->message));
  if (!success(ex.status)) return err(account_refusal(ex.status));
  if (ex.response->truncated) return err(too_large(kAccountAnswerCap));
  auto obj =
      parse_object_text(ex.response->body, "LoginResponse", json_answer_ceiling(ex.response->body.size()));
  std::string e;
  if (obj) {
    LoginResponse out;
    JsonRecordReader rd(*obj);
    // The chain stops at the first bad field. A bad `expires_at` has put its text in `e`; a bad
    // text field leaves `e` empty and its message in the reader, where the fallback below collects
    // it.
    if (rd.text("token", out.token) && required_i64(rd, *obj, "expires_at", out.expires_at, e) &&
        rd.text("kdf_salt", out.kdf_salt) && rd.text("wrapped_key", out.wrapped_key))
      return out;
    if (e.empty()) e = rd.take_error();
  } else {
    e = obj.error();
  }
  return err(CloudError::bad_response("Réponse serveur invalide : " + e));
}

Result<RegisterResponse, CloudError> post_register(const CloudClient& c, std::string_view account,
                                                   std::string_view invite, std::string_view kdf_salt,
                                                   std::string_view auth_key, std::string_view wrapped_key) {
  auto r = request(c, "POST", "/cloud/register");
  Json body = Json::object();
  body["account"] = account;
  body["auth_key"] = auth_key;
  body["invite"] = invite;
  body["kdf_salt"] = kdf_salt;
  body["wrapped_key"] = wrapped_key;
  try {
    add_json_body(r, body);
  } catch (const std::exception& e) {
    return err(CloudError::internal(std::string("Erreur sérialisation : ") + e.what()));
  }
  crypto::wipe(body["auth_key"].get_ref<std::string&>());
  auto ex = exchange(c, r, kAccountAnswerCap);
  crypto::wipe(r.body);
  if (ex.send_error) return err(CloudError::unreachable("Impossible de joindre le serveur : " + ex.send_error->message));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture réponse : " + ex.read_error->message));
  if (!success(ex.status)) {
    // A refusal may explain itself: a body {"error": "X"} is shown to the user as X, whatever the
    // failing status. Without a text under that key the general message is used. The cap is tested
    // only after this block, so a cut refusal is not reported as too large.
    auto v = parse_json_strict(ex.response->body);
    if (v && v->is_object()) {
      auto it = v->find("error");
      if (it != v->end() && it->is_string()) return err(CloudError::message(it->get<std::string>()));
    }
    return err(CloudError::message("Erreur lors de l'enregistrement"));
  }
  if (ex.response->truncated) return err(too_large(kAccountAnswerCap));
  auto obj =
      parse_object_text(ex.response->body, "RegisterResponse", json_answer_ceiling(ex.response->body.size()));
  std::string e;
  if (obj) {
    RegisterResponse out;
    JsonRecordReader rd(*obj);
    if (rd.text("token", out.token) && required_i64(rd, *obj, "expires_at", out.expires_at, e)) return out;
    if (e.empty()) e = rd.take_error();
  } else {
    e = obj.error();
  }
  return err(CloudError::bad_response("Réponse serveur invalide : " + e));
}

// Best effort: the outcome is dropped, so the caller must end the local session whether or not the
// server agreed.
void post_logout(const CloudClient& c, std::string_view token) {
  auto r = request(c, "POST", "/cloud/logout");
  add_bearer(r, token);
  (void)c.http->send(r);
}

Result<ChangesResponse, std::string> parse_changes(std::string_view text) {
  auto obj = parse_object_text(text, "ChangesResponse", json_records_ceiling(text.size()));
  if (!obj) return err(std::move(obj.error()));
  ChangesResponse out;
  JsonRecordReader r(*obj);
  std::string e;
  if (!required_i64(r, *obj, "seq", out.seq, e)) return err(e);
  if (!obj->contains("more")) return err(std::string("missing field `more`"));
  if (!r.boolean_or_default("more", out.more)) return err(r.take_error());
  auto list = obj->find("records");
  if (list == obj->end()) return err(std::string("missing field `records`"));
  if (!list->is_array()) return err(invalid_type_text(*list, "a sequence"));
  for (const auto& item : *list) {
    // One bad record refuses the page; skipping it would hand back the page's `seq` as if no
    // change were missing.
    auto m = parse_meta(item);
    if (!m) return err(std::move(m.error()));
    out.records.push_back(std::move(*m));
  }
  return out;
}

Result<ChangesResponse, CloudError> fetch_changes(const CloudClient& c, std::string_view token, std::int64_t since) {
  auto r = request(c, "GET", "/cloud/changes?since=" + std::to_string(since));
  add_bearer(r, token);
  auto ex = exchange(c, r, kChangesStreamCap);
  if (ex.send_error)
    return err(CloudError::unreachable("Erreur lors de la récupération des changements : " + ex.send_error->message));
  // Tested on the status alone and before the read error, so an expired session is recognised even
  // when the body was lost.
  if (ex.status == 401) return err(CloudError::message("Session Cloud expirée. Veuillez vous reconnecter."));
  if (!success(ex.status))
    return err(CloudError::unreachable("Erreur serveur lors de la synchronisation (code " +
                                       net::status_with_reason(ex.status) + ")"));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture changements : " + ex.read_error->message));
  if (ex.response->truncated) return err(too_large(kChangesStreamCap));
  auto page = parse_changes(ex.response->body);
  if (!page) return err(CloudError::bad_response("Format des changements invalide : " + page.error()));
  return std::move(*page);
}

std::optional<ChangesResponse> fetch_changes_buffered(const CloudClient& c, std::string_view token,
                                                      std::int64_t since) {
  auto r = request(c, "GET", "/cloud/changes?since=" + std::to_string(since));
  add_bearer(r, token);
  auto ex = exchange(c, r, kChangesBufferedCap);
  // The status is not consulted: what counts is whether the body reads as a page. An error object
  // without `seq` gives none.
  if (!ex.response) return std::nullopt;
  auto page = parse_changes(ex.response->body);
  if (!page) return std::nullopt;
  return std::move(*page);
}

std::optional<std::string> download_record(const CloudClient& c, std::string_view token, std::string_view key) {
  if (!is_valid_record_key(key)) return std::nullopt;
  auto r = request(c, "GET", "/cloud/records/" + std::string(key));
  add_bearer(r, token);
  auto ex = exchange(c, r, kRecordCap);
  // The status matters as much as the body: a 404 can bring a body too, which would otherwise be
  // returned as a record.
  if (!ex.response || !success(ex.status)) return std::nullopt;
  return std::move(ex.response->body);
}

std::optional<std::uint64_t> put_sealed_record(const CloudClient& c, std::string_view token, std::string_view key,
                                               std::string_view data_key, std::string_view payload) {
  if (!is_valid_record_key(key)) {
    std::cerr << "[nvs cloud] PUT " << key << " échoué : clé d'enregistrement invalide\n";
    return std::nullopt;
  }
  auto sealed = seal_record(data_key, payload);
  if (!sealed) return std::nullopt;
  auto r = request(c, "PUT", "/cloud/records/" + std::string(key));
  add_bearer(r, token);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  // Taken before the next line moves the bytes away; it counts the sealed bytes, not the payload.
  const std::uint64_t size = sealed->size();
  r.body = std::move(*sealed);
  auto res = c.http->send(r);
  if (!res) {
    if (res.error().status && success(*res.error().status)) return size;  // stored; only the answer broke off
    std::cerr << "[nvs cloud] PUT " << key << " échoué : " << res.error().message << "\n";
    return std::nullopt;
  }
  if (success(res->status)) return size;
  std::cerr << "[nvs cloud] PUT " << key << " échoué : code " << net::status_with_reason(res->status) << "\n";
  return std::nullopt;
}

bool upload_record(const CloudClient& c, std::string_view token, std::string_view key, std::string_view data_key,
                   std::string_view payload) {
  return put_sealed_record(c, token, key, data_key, payload).has_value();
}

void delete_record(const CloudClient& c, std::string_view token, std::string_view key) {
  // An invalid key is dropped silently, as is the outcome of the send, so this call cannot tell
  // whether the record is gone.
  if (!is_valid_record_key(key)) return;
  auto r = request(c, "DELETE", "/cloud/records/" + std::string(key));
  add_bearer(r, token);
  (void)c.http->send(r);
}

}  // namespace nvs::cloud
