/*
 * Owns the file descriptor of a serial device and moves raw bytes through it with bounded waits.
 * Opening locks the device, then configures the line; after that, reads and writes go through poll
 * on a non-blocking descriptor. Ownership follows moves, and close() can be repeated because it
 * marks the descriptor as gone.
 */
#include "logger/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/io_error.h"

namespace nvs::rc5 {

namespace {

OsError os_error(int code) { return OsError{code, std::string(errno_description(code))}; }

const char* const kHangUp = "le port a raccroché";

// Negative waits become 0 because poll takes a negative time-out as endless; the upper cap keeps
// the cast within int.
int poll_ms(std::chrono::milliseconds slice) {
  const auto ms = slice.count();
  if (ms < 0) return 0;
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

Result<SerialPort, OsError> SerialPort::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  // From here the object owns the descriptor, so each early return below closes it. The errno
  // value is copied into the error before that destructor runs.
  SerialPort port(fd);
  // The lock first: a port another program holds keeps its own exclusive flag untouched.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return err(os_error(errno));
  if (::ioctl(fd, TIOCEXCL) != 0) return err(os_error(errno));
  port.exclusive_ = true;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return err(os_error(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // Software flow control would swallow the bytes 0x11 and 0x13, which binary frames may contain.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at zero a read never waits by itself; waiting is left to poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return err(os_error(errno));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return err(os_error(errno));
  int dtr = TIOCM_DTR;
  (void)::ioctl(fd, TIOCMBIC, &dtr);  // not every device has the line
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(other.fd_), exclusive_(other.exclusive_) {
  // The emptied source must not close the descriptor it gave away.
  other.fd_ = -1;
  other.exclusive_ = false;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    exclusive_ = other.exclusive_;
    other.fd_ = -1;
    other.exclusive_ = false;
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
  if (fd_ < 0) return;
  // The exclusive flag outlives this descriptor when another one stays open on the device.
  if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
  exclusive_ = false;
}

void SerialPort::discard_input() {
  if (fd_ >= 0) (void)::tcflush(fd_, TCIFLUSH);
}

Result<void, OsError> SerialPort::write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds slice) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return err(os_error(errno));
    // No room in the output buffer: wait for some. Each pass gets a fresh slice, so the slice
    // bounds one wait and not the whole write.
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, poll_ms(slice));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err(os_error(errno));
    if (r == 0) return err(os_error(ETIMEDOUT));
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return err(OsError{0, kHangUp});
  }
  return {};
}

Result<std::size_t, OsError> SerialPort::read_some(std::uint8_t* buf, std::size_t size,
                                                   std::chrono::milliseconds slice) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, poll_ms(slice));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(os_error(errno));
  if (r == 0) return std::size_t{0};
  // Input is tested before the hang-up flags, so bytes still queued are delivered before the
  // hang-up is reported.
  if (p.revents & POLLIN) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    // A wake-up that yields nothing counts as an empty slice, and the caller decides whether to go
    // on.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::size_t{0};
    if (n < 0) return err(os_error(errno));
    return err(OsError{0, kHangUp});  // readable yet nothing to read: end of file
  }
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return err(OsError{0, kHangUp});
  return std::size_t{0};
}

}  // namespace nvs::rc5
