/*
 * Runs one command on an SSH relay through libssh and returns its output and exit status. The
 * session is non-blocking: connecting, authenticating, opening the channel and sending the command
 * go through drive, which repeats a step until it answers or its deadline passes. The host
 * fingerprint is compared between connecting and authenticating, so credentials do not go to an
 * unconfirmed server. An event loop then lets libssh call the channel callbacks, which fill one
 * ReadState local to the call, and the loop reads that state to decide when to stop.
 */
#include "relay/ssh_client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/helpers.h"
#include "core/io_error.h"
#include "core/utf8.h"

namespace nvs::relay {
namespace {

using Clock = std::chrono::steady_clock;

// RSA signs with SHA-256 only; the other key types with their own algorithm.
constexpr const char* kPublicKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256";

// These owners free the libssh handles at scope end, so an early return in run_ssh_command
// releases what was built so far. A null handle is never passed to the deleter, as unique_ptr
// skips it.
struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;
// A channel belongs to its session and must be freed first; run_ssh_command declares the session
// before the channel, so reverse destruction keeps that order.
struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree>;
struct EventFree {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using Event = std::unique_ptr<std::remove_pointer_t<ssh_event>, EventFree>;

std::string seconds_text(std::chrono::seconds s) { return to_decimal(s.count()) + "s"; }

std::string endpoint(const SshRelaySettings& s) { return s.host + ":" + to_decimal(s.port); }

// Copies the text, since libssh keeps the buffer inside the session, which may be freed before the
// message is shown.
std::string library_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("erreur inconnue");
}

// Waits at most `limit` (and at most 50 ms) for the socket to become readable.
void wait_socket(ssh_session s, Clock::time_point limit) {
  // Negative once the limit has passed. The clamp turns 7300 ms into 50 and -20 into 0; a negative
  // timeout would make poll wait without end.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
  const int ms = static_cast<int>(std::clamp<long long>(left, 0, 50));
  const socket_t fd = ssh_get_fd(s);
  // Without a descriptor there is nothing to watch, so this only sleeps, which keeps drive from
  // spinning.
  if (fd == SSH_INVALID_SOCKET) {
    ::poll(nullptr, 0, ms);
    return;
  }
  // Only readability is watched; a step that waits for something else is still retried after at
  // most 50 ms. The poll result is not needed, as drive repeats the step either way.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, ms);
}

// Calls a non-blocking libssh step until it stops answering `again` or the limit passes.
template <class Step>
std::optional<int> drive(ssh_session s, Clock::time_point limit, int again, Step step) {
  // The step runs before the clock is read, so it is tried at least once and an answer that comes
  // just at the limit still counts. An empty result means the time ran out, which no libssh return
  // code can be confused with.
  for (;;) {
    const int rc = step();
    if (rc != again) return rc;
    if (Clock::now() >= limit) return std::nullopt;
    wait_socket(s, limit);
  }
}

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key blob.
std::optional<std::string> server_fingerprint(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  // Takes ownership at once, so the returns below free the key.
  Key key(raw);
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return std::nullopt;
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  // Freed before `fp` is tested, so both outcomes release it. The 32 hash bytes are 256 bits,
  // hence 43 Base64 characters without padding, the form is_host_key_fingerprint accepts.
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return std::nullopt;
  std::string out(fp);
  ssh_string_free_char(fp);
  return out;
}

// The trust decision on the key the server showed; none when it is the trusted one.
std::optional<SshRelayError> host_key_refusal(const std::optional<std::string>& trusted, const std::string& seen) {
  // With nothing trusted yet the call is still refused, but the error carries the fingerprint
  // seen, so the user can compare and confirm it.
  if (!trusted) return SshRelayError::untrusted(seen);
  if (*trusted != seen) return SshRelayError::changed(*trusted, seen);
  return std::nullopt;
}

SshRelayError unreachable(const SshRelaySettings& settings, ssh_session s) {
  return SshRelayError::failed("Impossible de joindre le serveur SSH " + endpoint(settings) + ": " + library_error(s));
}

// Refuses to prompt for a passphrase: the key file opens with the given one or not at all.
int no_prompt(const char*, char*, std::size_t, int, int, void*) { return -1; }

// Shared by the callbacks, which write it, and the reading loop. Each callback renews
// `last_message`, so the message deadline measures silence and not total run time: with 60 s
// allowed, a command that prints every 30 s is not cut off.
struct ReadState {
  SshCommandOutput out;
  bool eof = false;
  bool closed = false;
  bool have_status = false;
  Clock::time_point last_message = Clock::now();
};

// Appends the bytes as they are, zero bytes included. The return value tells libssh how much was
// consumed; returning `len` leaves nothing in its buffer to be delivered again.
int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
  auto* st = static_cast<ReadState*>(user);
  (is_stderr ? st->out.stderr_bytes : st->out.stdout_bytes).append(static_cast<const char*>(data), len);
  st->last_message = Clock::now();
  return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ReadState*>(user);
  st->eof = true;
  st->last_message = Clock::now();
}
void on_close(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ReadState*>(user);
  st->closed = true;
  st->last_message = Clock::now();
}
// `have_status` is kept apart because `exit_status` starts at 0, which is also the code of a
// successful command.
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  auto* st = static_cast<ReadState*>(user);
  st->out.exit_status = static_cast<std::uint32_t>(status);
  st->have_status = true;
  st->last_message = Clock::now();
}
// Serves the exit-signal message: it counts as activity but leaves `have_status` false, so a
// command killed by a signal ends as an error in run_ssh_command.
void on_other(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* user) {
  static_cast<ReadState*>(user)->last_message = Clock::now();
}

// How long the server's close of the channel is awaited once the command has ended.
constexpr std::chrono::seconds kCloseGrace{2};

// Reads on until the server has closed the channel, for at most kCloseGrace: the server sends
// nothing after its close, so the socket then closes with nothing unread (a close over unread
// data resets the connection, and the server loses the disconnect message).
void await_server_close(ssh_event event, const ReadState& state) {
  // Fixed once, so messages that keep arriving do not prolong the wait. `state` is const here, yet
  // `closed` can change during ssh_event_dopoll, which runs on_close.
  const auto until = Clock::now() + kCloseGrace;
  while (!state.closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ssh_event_dopoll(event, static_cast<int>(std::min<long long>(left, 1000))) == SSH_ERROR) return;
  }
}

// Ends the connection with a disconnect message (reason 11, by application). libssh writes a
// packet at once only while it knows the socket writable, and closes the socket right after
// queueing the message: what is queued is flushed first, then one poll marks the socket writable.
void say_goodbye(ssh_session s) {
  // Blocking mode lets the flush wait, for at most 1 s, before the single poll of at most 100 ms.
  // run_ssh_command takes the session out of its own event before calling this, since the session
  // is added to another one here.
  ssh_set_blocking(s, 1);
  ssh_blocking_flush(s, 1000);
  if (Event event(ssh_event_new()); event && ssh_event_add_session(event.get(), s) == SSH_OK) {
    ssh_event_dopoll(event.get(), 100);
    ssh_event_remove_session(event.get(), s);
  }
  ssh_disconnect(s);
}

// An '@' is refused because libssh splits a host option such as "bob@relay" into user and host,
// which would compete with the user from the settings.
bool valid_host(std::string_view host) {
  return !host.empty() && host.find('@') == std::string_view::npos && !utf8::contains_white_space(host);
}

}  // namespace

SshRelayError SshRelayError::untrusted(std::string fingerprint) {
  SshRelayError e;
  e.kind = Kind::UntrustedHostKey;
  e.fingerprint = std::move(fingerprint);
  return e;
}

SshRelayError SshRelayError::changed(std::string expected, std::string received) {
  SshRelayError e;
  e.kind = Kind::ChangedHostKey;
  e.expected = std::move(expected);
  e.fingerprint = std::move(received);
  return e;
}

SshRelayError SshRelayError::failed(std::string message) {
  SshRelayError e;
  e.kind = Kind::Failed;
  e.message = std::move(message);
  return e;
}

std::string SshRelayError::display() const {
  switch (kind) {
    case Kind::UntrustedHostKey:
      return "Serveur SSH pas encore reconnu (empreinte " + fingerprint +
             "). Ouvrez Paramètres → Relai serveur (SSH), testez la connexion et confirmez l'empreinte.";
    // The claim that no credential was sent holds because run_ssh_command returns this error
    // before its first ssh_userauth call. Keep that order if the steps are rearranged.
    case Kind::ChangedHostKey:
      return "La clé du serveur SSH a changé : attendue " + expected + ", reçue " + fingerprint +
             ". Connexion refusée, aucun identifiant n'a été envoyé. Si le serveur n'a pas été réinstallé, "
             "quelqu'un intercepte peut-être la connexion.";
    case Kind::Failed:
      return message;
  }
  // Reached only by a value outside the enumeration; the cases above all return.
  return {};
}

Result<SshCommandOutput, SshRelayError> run_ssh_command(const SshRelaySettings& settings, std::string_view command,
                                                        std::optional<std::uint64_t> output_cap,
                                                        const SshDeadlines& deadlines) {
  // Such a secret has been replaced by an empty one, so going on would end in a misleading message
  // about a wrong password.
  if (settings.unreadable_secret) return err(SshRelayError::failed(*settings.unreadable_secret));
  if (!valid_host(settings.host)) {
    return err(SshRelayError::failed("Adresse du serveur SSH invalide : « " + settings.host + " »."));
  }
  Session session(ssh_new());
  if (!session) return err(SshRelayError::failed("Impossible de préparer la connexion SSH."));
  ssh_session s = session.get();

  // No configuration file, no known_hosts, no agent: only what the settings say.
  bool process_config = false;
  // libssh reads options through untyped pointers: the port must be an unsigned int, so the 16-bit
  // setting is widened first instead of passing its own address.
  unsigned int port = settings.port;
  int verbosity = SSH_LOG_NOLOG;
  // The chain stops at the first option refused, so library_error below describes that one.
  const bool options_ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_HOST, settings.host.c_str()) == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_PORT, &port) == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str()) == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
                          ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes) == 0;
  if (!options_ok) {
    return err(SshRelayError::failed("Impossible de préparer la connexion SSH vers " + endpoint(settings) + " : " +
                                     library_error(s)));
  }
  // From here the steps answer SSH_AGAIN or SSH_AUTH_AGAIN instead of waiting, without which drive
  // could not enforce its deadlines.
  ssh_set_blocking(s, 0);

  // Connection and key exchange under one deadline.
  const auto connect_limit = Clock::now() + deadlines.connect;
  const auto connected = drive(s, connect_limit, SSH_AGAIN, [&] { return ssh_connect(s); });
  if (!connected) {
    return err(SshRelayError::failed("Délai d'attente dépassé (" + seconds_text(deadlines.connect) +
                                     ") lors de la connexion SSH à " + endpoint(settings)));
  }
  // Read before the connection result is examined: the key exchange can fail after the server has
  // shown its key. An unknown or changed key is then reported as such, rather than as an
  // unreachable server.
  const auto fingerprint = server_fingerprint(s);
  if (*connected != SSH_OK) {
    if (fingerprint) {
      if (auto refusal = host_key_refusal(settings.trusted_host_key, *fingerprint)) return err(std::move(*refusal));
    }
    return err(unreachable(settings, s));
  }
  // A connection whose key cannot be read is refused, as there is nothing to compare with the
  // trusted fingerprint.
  if (!fingerprint) return err(unreachable(settings, s));
  // Nothing of the user has been sent yet: the user-auth service is requested only below.
  if (auto refusal = host_key_refusal(settings.trusted_host_key, *fingerprint)) {
    say_goodbye(s);
    return err(std::move(*refusal));
  }

  // Set before the private key is loaded, so reading and decrypting the file counts against the
  // same limit.
  const auto auth_limit = Clock::now() + deadlines.auth;
  const auto auth_timeout = [&] {
    return SshRelayError::failed("Délai d'attente dépassé (" + seconds_text(deadlines.auth) +
                                 ") lors de l'authentification SSH sur " + endpoint(settings));
  };
  if (const auto* pw = std::get_if<SshPasswordAuth>(&settings.auth)) {
    // The null user name makes libssh use the one set by SSH_OPTIONS_USER.
    const auto rc = drive(s, auth_limit, SSH_AUTH_AGAIN,
                          [&] { return ssh_userauth_password(s, nullptr, pw->password.c_str()); });
    if (!rc) return err(auth_timeout());
    // Kept apart from a refusal: the exchange itself broke down, so libssh's text is shown and the
    // password is not blamed.
    if (*rc == SSH_AUTH_ERROR) {
      return err(SshRelayError::failed("Erreur de protocole lors de l'authentification par mot de passe : " +
                                       library_error(s)));
    }
    if (*rc != SSH_AUTH_SUCCESS) {
      return err(SshRelayError::failed("Authentification SSH refusée : mot de passe incorrect pour l'utilisateur « " +
                                       settings.user + " »."));
    }
  } else {
    const auto& key_auth = std::get<SshKeyAuth>(settings.auth);
    ssh_key raw = nullptr;
    // Null when no passphrase is stored. For an encrypted key libssh then calls no_prompt, whose
    // -1 makes the import fail instead of asking on a terminal.
    const char* passphrase = key_auth.key_passphrase ? key_auth.key_passphrase->c_str() : nullptr;
    errno = 0;
    const int imported = ssh_pki_import_privkey_file(key_auth.key_path.c_str(), passphrase, no_prompt, nullptr, &raw);
    Key key(raw);
    if (imported != SSH_OK || !key) {
      std::string why = "fichier illisible, format inconnu ou phrase secrète incorrecte";
      // Opening the file again separates two causes. If it opens, the fault lies in its content or
      // passphrase and the general text stays; if not, errno from this fopen gives the reason,
      // such as a missing file.
      if (FILE* f = std::fopen(key_auth.key_path.c_str(), "rb")) {
        std::fclose(f);
      } else {
        why = io_error_from_errno(errno).message;
      }
      return err(SshRelayError::failed("Impossible de charger ou déchiffrer la clé privée SSH (" + key_auth.key_path +
                                       ") : " + why));
    }
    const auto rc = drive(s, auth_limit, SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(s, nullptr, key.get()); });
    if (!rc) return err(auth_timeout());
    if (*rc == SSH_AUTH_ERROR) {
      return err(SshRelayError::failed("Erreur de protocole lors de l'authentification par clé publique : " +
                                       library_error(s)));
    }
    if (*rc != SSH_AUTH_SUCCESS) {
      return err(SshRelayError::failed("Authentification SSH refusée : clé publique rejetée par le serveur pour « " +
                                       settings.user + " »."));
    }
  }

  // The state and the callbacks structure are declared before the channel, so they outlive it.
  // libssh keeps pointers to both, not copies.
  ReadState state;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &state;
  callbacks.channel_data_function = on_data;
  callbacks.channel_eof_function = on_eof;
  callbacks.channel_close_function = on_close;
  callbacks.channel_exit_status_function = on_exit_status;
  callbacks.channel_exit_signal_function = on_other;
  // Fills in the structure's size, by which libssh knows which members it may read; it must come
  // before ssh_set_channel_callbacks.
  ssh_callbacks_init(&callbacks);

  Channel channel(ssh_channel_new(s));
  if (!channel) return err(SshRelayError::failed("Impossible d'ouvrir un canal de session SSH : " + library_error(s)));
  ssh_channel ch = channel.get();
  // Installed before the channel opens, so that no message on it arrives without a receiver.
  ssh_set_channel_callbacks(ch, &callbacks);
  // Opening and the exec request below each get a full message deadline: by default up to 60 s,
  // then up to 60 s more.
  const auto opened = drive(s, Clock::now() + deadlines.message, SSH_AGAIN, [&] { return ssh_channel_open_session(ch); });
  if (!opened || *opened != SSH_OK) {
    return err(SshRelayError::failed("Impossible d'ouvrir un canal de session SSH : " +
                                     (opened ? library_error(s) : "délai dépassé")));
  }
  // A string_view need not end with a zero byte, and drive may pass the text several times, so a
  // terminated copy is kept for the rest of the call.
  const std::string command_text(command);
  const auto sent =
      drive(s, Clock::now() + deadlines.message, SSH_AGAIN, [&] { return ssh_channel_request_exec(ch, command_text.c_str()); });
  if (!sent || *sent != SSH_OK) {
    return err(SshRelayError::failed("Échec lors de l'envoi de la commande distante : " +
                                     (sent ? library_error(s) : "délai dépassé")));
  }

  // Reading: OpenSSH may send the exit status after the end of the output, so an EOF ends the
  // loop only once the status or the channel's close has come too.
  Event event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), s) != SSH_OK) {
    return err(SshRelayError::failed("Impossible de lire la réponse du serveur SSH : " + library_error(s)));
  }
  // Restarts the silence clock, which had been running since `state` was built, before the channel
  // was opened.
  state.last_message = Clock::now();
  for (;;) {
    // Tested first on each turn, so a channel that has already closed does not let an oversized
    // output through. The streams are counted separately: with a cap of 1000, 1000 bytes on each
    // pass and 1001 on either fail. A buffer can exceed the cap by what one poll delivered.
    if (output_cap && (state.out.stdout_bytes.size() > *output_cap || state.out.stderr_bytes.size() > *output_cap)) {
      // Closes this side first to make the server answer with its own close, then winds down in
      // the same order as the normal end.
      ssh_channel_close(ch);
      await_server_close(event.get(), state);
      ssh_event_remove_session(event.get(), s);
      channel.reset();
      say_goodbye(s);
      return err(SshRelayError::failed("Réponse du serveur distant trop volumineuse (plus de " +
                                       to_decimal(*output_cap) + " octets)."));
    }
    if (state.closed) break;
    if (state.eof && state.have_status) {
      await_server_close(event.get(), state);
      break;
    }
    // Worked out anew on each turn, as the callbacks move `last_message` during the poll.
    const auto limit = state.last_message + deadlines.message;
    const auto now = Clock::now();
    if (now >= limit) {
      return err(SshRelayError::failed("Délai d'exécution dépassé (" + seconds_text(deadlines.message) +
                                       ") sur le serveur distant."));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin; the lower
    // bound of 1 prevents that. The upper bound brings the loop back to its checks at least once a
    // second.
    const int rc = ssh_event_dopoll(event.get(), static_cast<int>(std::clamp<long long>(left, 1, 1000)));
    // An error alone does not end the loop while the session still counts as open; the silence
    // limit then applies. After this break the result still depends on whether the exit status had
    // arrived.
    if (rc == SSH_ERROR && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;  // connection gone
  }
  // The order matters: the session leaves the event while both exist, the output is moved out, and
  // the channel is freed before say_goodbye disconnects the session it belongs to.
  ssh_event_remove_session(event.get(), s);
  SshCommandOutput out = std::move(state.out);
  channel.reset();
  say_goodbye(s);
  // A command whose end was never reported (connection cut, killed by a signal) is no success.
  if (!state.have_status) {
    return err(SshRelayError::failed("Le serveur SSH n'a pas transmis le code de sortie de la commande distante."));
  }
  return out;
}

}  // namespace nvs::relay
