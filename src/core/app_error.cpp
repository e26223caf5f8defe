/*
 * Turns one failure, whatever its source, into a display text, a debug form and an underlying
 * cause. The factories pair a case with its payload; display, debug and cause then choose by the
 * payload type the variant holds, so case and payload must stay matched. The component cases share
 * one payload type and differ in their case name, which is why the debug form reads the case as
 * well.
 */
#include "core/app_error.h"

#include "core/helpers.h"

namespace nvs {

namespace {

// Escapes the quote and the backslash alone: `a"b` becomes `"a\"b"`, while a line feed passes
// through unchanged.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ErrorValue io_error_value(const IoError& e) {
  return ErrorValue{
      e.message,
      "IoError { message: " + debug_quote(e.message) + ", os_code: " + to_decimal(e.os_code) + " }", nullptr};
}

std::string_view not_found_word(NotFoundKind kind) {
  switch (kind) {
    case NotFoundKind::Projet:
      return "Projet";
    case NotFoundKind::Point:
      return "Point";
    case NotFoundKind::Serie:
      return "Série";
    case NotFoundKind::Mesure:
      return "Mesure";
  }
  // Reached only by a value outside the four enumerators. As the switch has no `default`, a
  // compiler can warn when a new kind lacks its word.
  return "Projet";
}

// component() relies on this list: a new component case left out of it falls to `default` and is
// stored as Other.
bool is_component_case(AppErrorCase c) {
  switch (c) {
    case AppErrorCase::Validation:
    case AppErrorCase::Import:
    case AppErrorCase::Infoclimat:
    case AppErrorCase::Groq:
    case AppErrorCase::Romma:
    case AppErrorCase::RommaApi:
    case AppErrorCase::Serial:
    case AppErrorCase::ManualEntry:
    case AppErrorCase::Tile:
      return true;
    default:
      return false;
  }
}

std::string_view app_error_case_name(AppErrorCase c) {
  switch (c) {
    case AppErrorCase::Validation:
      return "Validation";
    case AppErrorCase::Import:
      return "Import";
    case AppErrorCase::Infoclimat:
      return "Infoclimat";
    case AppErrorCase::Groq:
      return "Groq";
    case AppErrorCase::Romma:
      return "Romma";
    case AppErrorCase::RommaApi:
      return "RommaApi";
    case AppErrorCase::Serial:
      return "Serial";
    case AppErrorCase::ManualEntry:
      return "ManualEntry";
    case AppErrorCase::Database:
      return "Database";
    case AppErrorCase::Io:
      return "Io";
    case AppErrorCase::Tile:
      return "Tile";
    case AppErrorCase::NotFound:
      return "NotFound";
    case AppErrorCase::Other:
      return "Other";
  }
  return "Other";
}

AppError AppError::component(AppErrorCase which, ComponentError error) {
  // Only the text survives here; the debug form and the cause of `error` are dropped.
  if (!is_component_case(which)) return other(std::move(error.text));
  return AppError(which, std::move(error));
}

// The flag changes display() alone; debug() and cause() still give the message.
AppError AppError::database(std::string message, bool disk_full) {
  return AppError(AppErrorCase::Database, Database{std::move(message), disk_full});
}

AppError AppError::io(IoError error) { return AppError(AppErrorCase::Io, std::move(error)); }

AppError AppError::not_found(NotFoundKind kind, std::string id) {
  return AppError(AppErrorCase::NotFound, NotFoundPayload{kind, std::move(id)});
}

AppError AppError::other(std::string text) {
  return AppError(AppErrorCase::Other, OtherPayload{std::move(text)});
}

std::string AppError::display() const {
  if (const auto* c = std::get_if<ComponentError>(&payload_)) return c->text;
  if (const auto* d = std::get_if<Database>(&payload_)) {
    if (d->disk_full) return std::string(kDiskFullText);
    return "La base de données a refusé l'opération (détail : " + d->message +
           "). Réessayez ; si le message revient, fermez puis rouvrez NVS.";
  }
  if (const auto* io = std::get_if<IoError>(&payload_)) {
    // Decided by os_code, so an error built from plain text, with code 0, gets the sentence that
    // quotes its message.
    if (is_disk_full(*io)) return std::string(kDiskFullText);
    return "Fichier inaccessible (" + io->message +
           "). Vérifiez qu'il existe, qu'il n'est pas ouvert dans un autre logiciel (Excel…) et que le "
           "dossier "
           "est accessible.";
  }
  if (const auto* nf = std::get_if<NotFoundPayload>(&payload_)) {
    return std::string(not_found_word(nf->kind)) + " introuvable (identifiant " + nf->id +
           ") : il a peut-être été supprimé entre-temps. Rechargez la liste et réessayez.";
  }
  // The four other payloads have returned above, so OtherPayload is what remains. A new payload
  // type needs its own branch before this line, or std::get throws.
  return std::get<OtherPayload>(payload_).text;
}

// A failed lookup reads `NotFound("Point", "p7")`, a database failure `Database("locked")`.
std::string AppError::debug() const {
  std::string out(app_error_case_name(which_));
  out += '(';
  if (const auto* c = std::get_if<ComponentError>(&payload_)) {
    out += c->debug;
  } else if (const auto* d = std::get_if<Database>(&payload_)) {
    out += debug_quote(d->message);
  } else if (const auto* io = std::get_if<IoError>(&payload_)) {
    out += io_error_value(*io).debug;
  } else if (const auto* nf = std::get_if<NotFoundPayload>(&payload_)) {
    out += debug_quote(not_found_word(nf->kind)) + ", " + debug_quote(nf->id);
  } else {
    out += debug_quote(std::get<OtherPayload>(payload_).text);
  }
  out += ')';
  return out;
}

std::optional<ErrorValue> AppError::cause() const {
  // The component error itself is the cause, copied with its own `cause` link, so a caller can
  // follow the chain further.
  if (const auto* c = std::get_if<ComponentError>(&payload_)) return *c;
  if (const auto* d = std::get_if<Database>(&payload_)) {
    return ErrorValue{d->message, "DatabaseError(" + debug_quote(d->message) + ")", nullptr};
  }
  if (const auto* io = std::get_if<IoError>(&payload_)) {
    return io_error_value(*io);
  }
  return std::nullopt;
}

// The pointer leads into this error's payload: it must not outlive the error or an assignment to
// it.
const ComponentError* AppError::component_error() const { return std::get_if<ComponentError>(&payload_); }

const IoError* AppError::io_error() const { return std::get_if<IoError>(&payload_); }

std::string fmt_app_error(const AppError& e) { return e.display(); }
std::string fmt_app_error_debug(const AppError& e) { return e.debug(); }
std::optional<ErrorValue> app_error_cause(const AppError& e) { return e.cause(); }

}  // namespace nvs
