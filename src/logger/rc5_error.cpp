/*
 * Builds the errors of the logger operations and turns them into words. Each factory starts from
 * make, which sets the kind, and fills only the fields that kind uses; text and debug later read
 * them back. text chooses a French sentence by kind and inserts the fields, while debug prints
 * every field whatever the kind. to_app_error joins both renderings into the application's error.
 * A new kind therefore needs a factory, a case in text and a name in debug's table.
 */
#include "logger/rc5_error.h"

#include <cstdio>

#include "core/helpers.h"

namespace nvs::rc5 {

namespace {

// Masks to the low byte and pads to two digits: 10 gives "0x0A". The longest result takes five
// bytes with its terminator, so the buffer of eight suffices.
std::string hex_byte(std::uint64_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(b & 0xFF));
  return buf;
}

// The other fields keep their defaults, empty strings and zeros, and debug prints them that way
// when a factory leaves them alone.
Rc5SerialError make(Rc5ErrorKind kind) {
  Rc5SerialError e;
  e.kind = kind;
  return e;
}

}  // namespace

Rc5SerialError Rc5SerialError::enumeration(std::string message) {
  auto e = make(Rc5ErrorKind::Enumeration);
  e.message = std::move(message);
  return e;
}
Rc5SerialError Rc5SerialError::no_device() { return make(Rc5ErrorKind::NoDevice); }
Rc5SerialError Rc5SerialError::port_busy(std::string port) {
  auto e = make(Rc5ErrorKind::PortBusy);
  e.port = std::move(port);
  return e;
}
Rc5SerialError Rc5SerialError::port_reserve(std::string port) {
  auto e = make(Rc5ErrorKind::PortReserve);
  e.port = std::move(port);
  return e;
}
Rc5SerialError Rc5SerialError::port_gone(std::string port) {
  auto e = make(Rc5ErrorKind::PortGone);
  e.port = std::move(port);
  return e;
}
Rc5SerialError Rc5SerialError::open_failed(std::string port, std::string message) {
  auto e = make(Rc5ErrorKind::OpenFailed);
  e.port = std::move(port);
  e.message = std::move(message);
  return e;
}
Rc5SerialError Rc5SerialError::write_failed(std::string port, std::string message) {
  auto e = make(Rc5ErrorKind::WriteFailed);
  e.port = std::move(port);
  e.message = std::move(message);
  return e;
}
// Both are byte counts: timeout(160, 42) reads "160 octets attendus, 42 reçus". Swapping the
// arguments would still compile.
Rc5SerialError Rc5SerialError::timeout(std::uint64_t expected, std::uint64_t received) {
  auto e = make(Rc5ErrorKind::Timeout);
  e.expected = expected;
  e.received = received;
  return e;
}
// The message lands in mid-sentence and text adds the full stop, so pass a fragment without final
// punctuation.
Rc5SerialError Rc5SerialError::bad_frame(std::string message) {
  auto e = make(Rc5ErrorKind::BadFrame);
  e.message = std::move(message);
  return e;
}
// The byte actually read goes into received, the field Timeout uses for a count.
// bad_checksum(0x5A, 0x07) shows 0x5A and 0x07 in text, but 90 and 7 in debug.
Rc5SerialError Rc5SerialError::bad_checksum(std::uint8_t expected, std::uint8_t actual) {
  auto e = make(Rc5ErrorKind::BadChecksum);
  e.expected = expected;
  e.received = actual;
  return e;
}
// number holds the model here and the records left in reset_not_applied; only kind tells which one
// it is.
Rc5SerialError Rc5SerialError::unsupported_model(std::uint8_t model_no) {
  auto e = make(Rc5ErrorKind::UnsupportedModel);
  e.number = model_no;
  return e;
}
Rc5SerialError Rc5SerialError::no_records() { return make(Rc5ErrorKind::NoRecords); }
Rc5SerialError Rc5SerialError::no_start_time(std::string message) {
  auto e = make(Rc5ErrorKind::NoStartTime);
  e.message = std::move(message);
  return e;
}
Rc5SerialError Rc5SerialError::no_interval() { return make(Rc5ErrorKind::NoInterval); }
Rc5SerialError Rc5SerialError::reset_not_applied(std::uint16_t remaining) {
  auto e = make(Rc5ErrorKind::ResetNotApplied);
  e.number = remaining;
  return e;
}
Rc5SerialError Rc5SerialError::reset_not_confirmed() { return make(Rc5ErrorKind::ResetNotConfirmed); }
// The state label travels in message, and text puts it between French quotation marks.
Rc5SerialError Rc5SerialError::stop_not_applied(std::string etat) {
  auto e = make(Rc5ErrorKind::StopNotApplied);
  e.message = std::move(etat);
  return e;
}
// As with bad_frame, text closes the sentence itself, so the message should carry no full stop.
Rc5SerialError Rc5SerialError::invalid_setting(std::string message) {
  auto e = make(Rc5ErrorKind::InvalidSetting);
  e.message = std::move(message);
  return e;
}
Rc5SerialError Rc5SerialError::access_denied(std::string port) {
  auto e = make(Rc5ErrorKind::AccessDenied);
  e.port = std::move(port);
  return e;
}

// Each case reads only the fields its factory filled. The switch has no default, so a compiler
// with switch warnings enabled can point out a kind that lacks a sentence.
std::string Rc5SerialError::text() const {
  switch (kind) {
    case Rc5ErrorKind::Enumeration:
      return "Le système n'a pas pu lister les ports USB-série (" + message +
             "). Débranchez puis rebranchez le logger ; si le problème persiste, redémarrez l'ordinateur.";
    case Rc5ErrorKind::NoDevice:
      return "Aucun logger RC-5 n'est branché. Branchez-le en USB avec son câble de données (certains câbles "
             "ne portent que l'alimentation), puis réessayez.";
    // For a port held by another program or another NVS window; PortReserve is for an exchange
    // already running inside this one.
    case Rc5ErrorKind::PortBusy:
      return "Le port " + port +
             " est tenu par un autre logiciel : un seul à la fois peut parler au logger. C'est le plus souvent "
             "ElitechLog (pensez à son icône près de l'horloge), ou une seconde fenêtre de NVS. Fermez-le, puis "
             "réessayez.";
    // The sentence quotes a wait of over a minute and a half, so it has to follow any change to
    // the time callers wait before returning this kind.
    case Rc5ErrorKind::PortReserve:
      return "NVS est déjà en train d'échanger avec le logger sur " + port +
             ", et cet échange dure depuis plus d'une minute et demie. Attendez qu'il se termine ; s'il semble "
             "bloqué, débranchez puis rebranchez le logger.";
    case Rc5ErrorKind::PortGone:
      return "Le port " + port + " a disparu — le logger a-t-il été débranché ?";
    case Rc5ErrorKind::OpenFailed:
      return "Le port " + port + " n'a pas pu être ouvert (" + message +
             "). Vérifiez qu'aucun autre logiciel ne l'utilise (ElitechLog notamment), puis débranchez et "
             "rebranchez le logger.";
    case Rc5ErrorKind::WriteFailed:
      return "La communication avec le logger a été coupée sur le port " + port + " (" + message +
             "). Le câble a peut-être bougé : rebranchez le logger et réessayez.";
    case Rc5ErrorKind::Timeout:
      return "Le logger n'a pas répondu dans le temps imparti (" + to_decimal(expected) + " octets attendus, " +
             to_decimal(received) +
             " reçus). Débranchez puis rebranchez-le, et vérifiez qu'ElitechLog n'est pas ouvert.";
    case Rc5ErrorKind::BadFrame:
      return "Réponse incohérente du logger : " + message +
             ". Il ne s'agit peut-être pas d'un RC-5 — d'autres appareils utilisent la même puce USB (CH340).";
    case Rc5ErrorKind::BadChecksum:
      return "Somme de contrôle incorrecte (attendue " + hex_byte(expected) + ", reçue " + hex_byte(received) +
             "). La trame est arrivée abîmée : essayez un autre câble ou un autre port USB.";
    // The accepted model number, 50, is written out in the sentence and must change together with
    // the check that returns this kind.
    case Rc5ErrorKind::UnsupportedModel:
      return "Cet appareil annonce le modèle n° " + to_decimal(number) +
             ", qui n'est pas un RC-5 (n° 50). Seul le RC-5 est supporté par la lecture directe ; pour un autre "
             "modèle — RC-5+ compris — passez par un export xlsx d'ElitechLog.";
    case Rc5ErrorKind::NoRecords:
      return "Le logger ne contient aucune mesure : il n'a jamais été démarré, ou sa mémoire vient d'être "
             "effacée.";
    case Rc5ErrorKind::NoStartTime:
      return "Le logger n'annonce pas d'instant de départ exploitable (" + message +
             ") : les horodatages ne peuvent pas être reconstruits. Passez par un export xlsx d'ElitechLog.";
    case Rc5ErrorKind::NoInterval:
      return "Le logger annonce un intervalle d'enregistrement nul : les horodatages ne peuvent pas être "
             "reconstruits.";
    // Tells the user that the device is stopped before the erase and that nothing was erased; a
    // reset sequence returning this kind has to keep both true.
    case Rc5ErrorKind::ResetNotApplied:
      return "La réinitialisation n'a pas été appliquée : le logger annonce encore " + to_decimal(number) +
             " mesure(s) en mémoire. Rien n'a été effacé. Un enregistrement en cours n'est pourtant plus un "
             "obstacle — l'appareil est arrêté avant l'effacement. Si l'échec persiste, effacez sa mémoire "
             "depuis ElitechLog.";
    // Promises that nothing was sent, so this kind fits only a check made before the first write
    // to the logger. InvalidSetting makes a similar promise about its settings.
    case Rc5ErrorKind::ResetNotConfirmed:
      return "Confirmation absente ou incorrecte : rien n'a été envoyé au logger, et sa mémoire est intacte. "
             "Recopiez le mot demandé, en majuscules.";
    case Rc5ErrorKind::StopNotApplied:
      return "L'arrêt n'a pas été pris en compte : le logger annonce toujours l'état « " + message +
             " ». Ses mesures n'ont pas été touchées. Débranchez-le, rebranchez-le, puis réessayez.";
    case Rc5ErrorKind::InvalidSetting:
      return "Réglage refusé : " + message + ". Rien n'a été écrit sur le logger.";
    case Rc5ErrorKind::AccessDenied:
      return "Le système refuse l'accès au port " + port +
             " : votre compte n'a pas le droit d'utiliser les ports série. Ajoutez-le au groupe « dialout » "
             "(sudo usermod -aG dialout $USER), fermez puis rouvrez votre session, et réessayez.";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

std::string Rc5SerialError::debug() const {
  // Indexed by the numeric value of kind, so the names must keep the exact order of Rc5ErrorKind:
  // Timeout is 7 in both. A kind inserted in the enum without its name here would shift the later
  // ones, and the last would read past the end.
  static const char* const names[] = {
      "Enumeration", "NoDevice",    "PortBusy",      "PortReserve",    "PortGone",
      "OpenFailed",  "WriteFailed", "Timeout",       "BadFrame",       "BadChecksum",
      "UnsupportedModel", "NoRecords", "NoStartTime", "NoInterval",    "ResetNotApplied",
      "ResetNotConfirmed", "StopNotApplied", "InvalidSetting", "AccessDenied"};
  std::string out = names[static_cast<int>(kind)];
  // Unused fields appear too: no_device gives "NoDevice(port=, message=, expected=0, received=0,
  // number=0)".
  out += "(port=" + port + ", message=" + message + ", expected=" + to_decimal(expected) +
         ", received=" + to_decimal(received) + ", number=" + to_decimal(number) + ")";
  return out;
}

// The user's sentence goes first and the trace text second; swapping them would show the debug
// form to the user.
AppError to_app_error(const Rc5SerialError& e) {
  return AppError::component(AppErrorCase::Serial, ComponentError{e.text(), e.debug(), nullptr});
}

}  // namespace nvs::rc5
