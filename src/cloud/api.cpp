#include "cloud/api.h"

#include <iostream>
#include <utility>

#include "cloud/record_keys.h"
#include "cloud/sealed.h"
#include "cloud/server_origin.h"
#include "cloud/standin.h"
#include "core/identity.h"
#include "core/json_read.h"

namespace nvs::cloud {

namespace {

const char* const kBadCredentials = "Identifiant ou mot de passe incorrect.";

std::string_view reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool success(long status) { return status >= 200 && status <= 299; }

net::Request request(const CloudClient& c, std::string method, std::string_view path) {
  net::Request r;
  r.method = std::move(method);
  r.url = c.base + std::string(path);
  return r;
}

void add_bearer(net::Request& r, std::string_view token) {
  if (!is_header_safe_token(token)) return;  // an unusable token is not sent; the server refuses the call
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

void add_json_body(net::Request& r, const Json& body) {
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
}

std::string capped(std::string body, std::size_t cap) {
  if (body.size() > cap) body.resize(cap);
  return body;
}

// The answer of an exchange whose body is read whatever the status: a read failure is a failure
// that struck after the status line arrived.
struct Exchange {
  std::optional<net::Response> response;
  std::optional<net::TransportError> send_error;
  std::optional<net::TransportError> read_error;
  long status = 0;
};

Exchange exchange(const CloudClient& c, const net::Request& r, std::size_t cap) {
  Exchange ex;
  auto res = c.http->send(r);
  if (res) {
    res->body = capped(std::move(res->body), cap);
    ex.status = res->status;
    ex.response = std::move(*res);
  } else if (res.error().status) {
    ex.status = *res.error().status;
    ex.read_error = std::move(res.error());
  } else {
    ex.send_error = std::move(res.error());
  }
  return ex;
}

Result<Json, std::string> parse_object_text(std::string_view text, const char* type_name) {
  auto v = standin::parse_json_strict(text);
  if (!v) return err(std::move(v.error()));
  if (!v->is_object()) return err(invalid_type_text(*v, std::string("struct ") + type_name));
  return std::move(*v);
}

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

bool is_header_safe_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string status_with_reason(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

Result<CloudClient, CloudError> cloud_http_client(std::string base) {
  auto origin = accepted_origin(base);
  if (!origin) return err(CloudError::unreachable("Erreur client HTTP : adresse refusée (https uniquement)"));
  net::ClientOptions o;
  o.user_agent = std::string(identity::kProductName) + "/" + std::string(identity::kVersion);
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(60);
  o.follow_redirects = false;
  auto http = net::HttpClient::create(std::move(o));
  if (!http) return err(CloudError::unreachable("Erreur client HTTP : " + http.error().message));
  return CloudClient{std::move(*http), std::move(*origin)};
}

Result<PreloginResponse, CloudError> fetch_prelogin(const CloudClient& c, std::string_view account) {
  auto ex = exchange(c, request(c, "GET", "/cloud/prelogin/" + std::string(account)), kAccountAnswerCap);
  if (ex.send_error) return err(CloudError::unreachable("Impossible de joindre le serveur : " + ex.send_error->message));
  if (!success(ex.status)) return err(CloudError::message(kBadCredentials));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture pré-connexion : " + ex.read_error->message));
  auto obj = parse_object_text(ex.response->body, "PreloginResponse");
  PreloginResponse out;
  if (obj) {
    JsonRecordReader r(*obj);
    if (r.text("kdf_salt", out.kdf_salt)) return out;
    obj = err(r.take_error());
  }
  return err(CloudError::bad_response("Réponse serveur invalide : " + obj.error()));
}

Result<LoginResponse, CloudError> post_login(const CloudClient& c, std::string_view account, std::string_view auth_key) {
  auto r = request(c, "POST", "/cloud/login");
  Json body = Json::object();
  body["account"] = account;
  body["auth_key"] = auth_key;
  add_json_body(r, body);
  auto ex = exchange(c, r, kAccountAnswerCap);
  standin::wipe(r.body);
  if (ex.send_error) return err(CloudError::unreachable("Impossible de joindre le serveur : " + ex.send_error->message));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture réponse login : " + ex.read_error->message));
  if (!success(ex.status)) return err(CloudError::message(kBadCredentials));
  auto obj = parse_object_text(ex.response->body, "LoginResponse");
  std::string e;
  if (obj) {
    LoginResponse out;
    JsonRecordReader rd(*obj);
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
  auto ex = exchange(c, r, kAccountAnswerCap);
  standin::wipe(r.body);
  if (ex.send_error) return err(CloudError::unreachable("Impossible de joindre le serveur : " + ex.send_error->message));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture réponse : " + ex.read_error->message));
  if (!success(ex.status)) {
    auto v = standin::parse_json_strict(ex.response->body);
    if (v && v->is_object()) {
      auto it = v->find("error");
      if (it != v->end() && it->is_string()) return err(CloudError::message(it->get<std::string>()));
    }
    return err(CloudError::message("Erreur lors de l'enregistrement"));
  }
  auto obj = parse_object_text(ex.response->body, "RegisterResponse");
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

void post_logout(const CloudClient& c, std::string_view token) {
  auto r = request(c, "POST", "/cloud/logout");
  add_bearer(r, token);
  (void)c.http->send(r);
}

Result<ChangesResponse, std::string> parse_changes(std::string_view text) {
  auto obj = parse_object_text(text, "ChangesResponse");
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
  if (ex.status == 401) return err(CloudError::message("Session Cloud expirée. Veuillez vous reconnecter."));
  if (!success(ex.status))
    return err(CloudError::unreachable("Erreur serveur lors de la synchronisation (code " +
                                       status_with_reason(ex.status) + ")"));
  if (ex.read_error) return err(CloudError::unreachable("Erreur lecture changements : " + ex.read_error->message));
  auto page = parse_changes(ex.response->body);
  if (!page) return err(CloudError::bad_response("Format des changements invalide : " + page.error()));
  return std::move(*page);
}

std::optional<ChangesResponse> fetch_changes_buffered(const CloudClient& c, std::string_view token,
                                                      std::int64_t since) {
  auto r = request(c, "GET", "/cloud/changes?since=" + std::to_string(since));
  add_bearer(r, token);
  auto ex = exchange(c, r, kChangesBufferedCap);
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
  if (!ex.response || !success(ex.status)) return std::nullopt;
  return std::move(ex.response->body);
}

bool upload_record(const CloudClient& c, std::string_view token, std::string_view key, std::string_view data_key,
                   std::string_view payload) {
  if (!is_valid_record_key(key)) {
    std::cerr << "[nvs cloud] PUT " << key << " échoué : clé d'enregistrement invalide\n";
    return false;
  }
  auto sealed = seal_record(data_key, payload);
  if (!sealed) return false;
  auto r = request(c, "PUT", "/cloud/records/" + std::string(key));
  add_bearer(r, token);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body = std::move(*sealed);
  auto res = c.http->send(r);
  if (!res) {
    if (res.error().status && success(*res.error().status)) return true;  // stored; only the answer broke off
    std::cerr << "[nvs cloud] PUT " << key << " échoué : " << res.error().message << "\n";
    return false;
  }
  if (success(res->status)) return true;
  std::cerr << "[nvs cloud] PUT " << key << " échoué : code " << status_with_reason(res->status) << "\n";
  return false;
}

void delete_record(const CloudClient& c, std::string_view token, std::string_view key) {
  if (!is_valid_record_key(key)) return;
  auto r = request(c, "DELETE", "/cloud/records/" + std::string(key));
  add_bearer(r, token);
  (void)c.http->send(r);
}

}  // namespace nvs::cloud
