#pragma once
// Folder core/, the foundation: result type, application error, JSON reading, UTF-8 and text helpers,
// calendar and time formatting, I/O errors, the product's identity. Includes no other folder of src/.
// The one failure type of the command surface. Its display text is the French message the page
// shows; nothing else of an error ever reaches the page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/io_error.h"

namespace nvs {

// A failure seen as a general error value: display text, debug form and its own cause.
struct ErrorValue {
  std::string text;
  std::string debug;
  std::shared_ptr<const ErrorValue> cause;  // null when it has none
};

// A subsystem's own error, already rendered by that subsystem: the payload of the module cases.
// `text` is the component error's display text, `debug` its case name and values, `cause` the
// underlying error when the component error names one (only an I/O failure of a tile does).
using ComponentError = ErrorValue;

// An I/O failure as a general error value, for a component error whose cause it is.
ErrorValue io_error_value(const IoError& e);

enum class AppErrorCase : std::uint8_t {
  Validation,   // ModelError
  Import,       // ImportError
  Infoclimat,   // InfoclimatError
  Groq,         // GroqError
  Romma,        // RommaImportError
  RommaApi,     // RommaApiError
  Serial,       // Rc5SerialError
  ManualEntry,  // ManualEntryError
  Database,     // the database layer's error
  Io,           // an I/O error
  Tile,         // TileError
  NotFound,     // a kind word and an identifier
  Other,        // a French sentence
};

// The four kind words of a lookup by identifier that found nothing.
enum class NotFoundKind : std::uint8_t { Projet, Point, Serie, Mesure };
std::string_view not_found_word(NotFoundKind kind);

// True for the nine cases that carry a subsystem's error.
bool is_component_case(AppErrorCase c);

// The case name, as in the debug form.
std::string_view app_error_case_name(AppErrorCase c);

class AppError {
 public:
  // A subsystem's error moved into its case (one of the nine component cases; any other case
  // given here is kept as Other with the same text).
  static AppError component(AppErrorCase which, ComponentError error);
  // The database layer's failure, with that layer's own message. One that a full disk caused
  // displays the full-disk sentence instead.
  static AppError database(std::string message, bool disk_full = false);
  static AppError io(IoError error);
  static AppError not_found(NotFoundKind kind, std::string id);
  static AppError other(std::string text);

  AppErrorCase which() const { return which_; }

  // The French display text.
  std::string display() const;
  // The debug form: the case name followed by its payload. Never shown to the user.
  std::string debug() const;
  // The underlying error of the eleven wrapping cases; none for NotFound and Other.
  std::optional<ErrorValue> cause() const;

  // Payload access, for callers and tests; null when the case holds another payload.
  const ComponentError* component_error() const;
  const IoError* io_error() const;

 private:
  struct Database {
    std::string message;
    bool disk_full = false;
  };
  struct NotFoundPayload {
    NotFoundKind kind;
    std::string id;
  };
  struct OtherPayload {
    std::string text;
  };
  using Payload = std::variant<ComponentError, Database, IoError, NotFoundPayload, OtherPayload>;

  AppError(AppErrorCase which, Payload payload) : which_(which), payload_(std::move(payload)) {}

  AppErrorCase which_;
  Payload payload_;
};

// Free forms of the three operations above.
std::string fmt_app_error(const AppError& e);
std::string fmt_app_error_debug(const AppError& e);
std::optional<ErrorValue> app_error_cause(const AppError& e);

}  // namespace nvs
