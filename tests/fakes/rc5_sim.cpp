/*
 * Plays the device side of a serial protocol on a pseudo-terminal. The constructor opens the
 * terminal and starts run() on a thread, which collects bytes, cuts them into frames with
 * frame_length(), checks their sums and passes them to handle(). That reads or changes device_
 * and, for queries, hands a reply to send(). Accessors exchange whole copies with the thread under
 * mutex_. To end the thread, stop_ is set, a byte goes into the wake_ pipe and the thread is
 * joined, all before the descriptors are closed.
 */
#include "fakes/rc5_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "core/time_format.h"

namespace nvs::fakes {

namespace {

using Clock = std::chrono::steady_clock;

// Checksum of the protocol: the low 8 bits of the byte sum, so 0xF0 + 0x20 = 0x110 gives 0x10.
std::uint8_t sum_of(const std::uint8_t* p, std::size_t n) {
  unsigned s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<std::uint8_t>(s);
}

// Writes the high byte first: 500 becomes 01 F4. The buffer must already reach at + 1.
void put16(SimBytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Seven bytes: year high and low, month, day, hour, minute, second. The year 2025 gives 07 E9, and
// 7384 seconds into the day give 2, 3, 4.
std::array<std::uint8_t, 7> encode(std::int64_t seconds) {
  const std::int64_t days = day_number(seconds);
  const std::int64_t sod = seconds - days * kSecondsPerDay;
  const CivilDate d = civil_from_days(days);
  return {static_cast<std::uint8_t>(d.year >> 8), static_cast<std::uint8_t>(d.year & 0xFF),
          static_cast<std::uint8_t>(d.month),     static_cast<std::uint8_t>(d.day),
          static_cast<std::uint8_t>(sod / 3600),  static_cast<std::uint8_t>(sod / 60 % 60),
          static_cast<std::uint8_t>(sod % 60)};
}

std::int64_t host_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The year 2025 with month 0 and day 0, which is no calendar date.
constexpr std::array<std::uint8_t, 7> kBadInstant{0x07, 0xE9, 0, 0, 0, 0, 0};

// Length of the frame that starts the buffer; 0 when not known yet, SIZE_MAX for a bad start.
std::size_t frame_length(const SimBytes& buf) {
  if (buf.empty()) return 0;
  if (buf[0] == 0xCC) return 5;
  if (buf[0] != 0x33) return SIZE_MAX;
  // The command in the third byte decides the length, so a 0x33 frame cannot be measured before
  // three bytes have arrived.
  if (buf.size() < 3) return 0;
  switch (buf[2]) {
    case 0x01: case 0x02: case 0x08: return 5;
    case 0x05: return 25;
    case 0x07: return 12;
    case 0x09: return 105;
    case 0x0B: return 15;
    default: return SIZE_MAX;
  }
}

}  // namespace

// A fixed sine wave between -20 and 100 tenths, starting at 40, so the same index gives the same
// value on each run.
std::vector<std::int16_t> sim_records(std::size_t count) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(40.0 + 60.0 * std::sin(static_cast<double>(i) / 40.0)));
  return out;
}

SimBytes sim_devinfo_reply(const Rc5SimDevice& d, const Rc5SimFaults& f) {
  // Starts zeroed, so unset offsets and the tails of short texts read as zero.
  SimBytes b(160, 0);
  b[0] = 0x55;
  b[1] = d.station_no;
  b[3] = d.model_no;
  b[4] = d.firmware;
  // 3725 seconds are split into 1, 2 and 5. Under the fault the three bytes keep their zeros.
  if (!f.zero_interval) {
    b[5] = static_cast<std::uint8_t>(d.interval_seconds / 3600);
    b[6] = static_cast<std::uint8_t>(d.interval_seconds % 3600 / 60);
    b[7] = static_cast<std::uint8_t>(d.interval_seconds % 60);
  }
  // The cast keeps the two's complement bits of negative limits: -20 is sent as FF EC.
  put16(b, 8, static_cast<std::uint16_t>(d.upper_tenths));
  put16(b, 10, static_cast<std::uint16_t>(d.lower_tenths));
  std::copy(d.last_online.begin(), d.last_online.end(), b.begin() + 12);
  b[19] = d.work_status;
  const auto& start = f.bad_start_time ? kBadInstant : d.start_time;
  std::copy(start.begin(), start.end(), b.begin() + 20);
  b[27] = d.stop_button;
  b[28] = d.battery;
  put16(b, 29, static_cast<std::uint16_t>(d.records.size()));
  // The device clock is the host's plus an offset, so it goes on ticking after being set.
  const auto clock = encode(host_now() + d.clock_offset_seconds);
  std::copy(clock.begin(), clock.end(), b.begin() + 31);
  for (std::size_t i = 0; i < d.user_info.size() && i < 100; ++i) b[38 + i] = static_cast<std::uint8_t>(d.user_info[i]);
  for (std::size_t i = 0; i < d.device_number.size() && i < 10; ++i)
    b[138 + i] = static_cast<std::uint8_t>(d.device_number[i]);
  b[148] = d.start_delay;
  b[149] = d.key_tone;
  b[150] = d.alarm;
  b[151] = d.unit;
  b[152] = static_cast<std::uint8_t>(d.calibration_tenths);
  // Computed last, because it covers the 159 bytes before it.
  b[159] = sum_of(b.data(), 159);
  return b;
}

Rc5Simulator::Rc5Simulator(Rc5SimDevice device) : device_(std::move(device)) {
  int slave = -1;
  char name[128] = {};
  if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Raw mode stops the terminal from echoing or translating bytes, which would corrupt binary
  // frames.
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  // Kept open so that the master does not see a hang-up when a client closes the port.
  slave_keep_ = slave;
  path_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Lets a stop interrupt poll() at once instead of waiting for its timeout.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  // Started last, once the descriptors that run() uses exist.
  thread_ = std::thread([this] { run(); });
}

Rc5Simulator::~Rc5Simulator() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  // Joined without a joinable() check, which relies on hang_up() leaving a joinable thread behind.
  thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_keep_ >= 0) ::close(slave_keep_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

Rc5SimDevice Rc5Simulator::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}
void Rc5Simulator::set_device(Rc5SimDevice device) {
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
}
Rc5SimFaults Rc5Simulator::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}
void Rc5Simulator::set_faults(Rc5SimFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}
Rc5SimStats Rc5Simulator::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}
void Rc5Simulator::set_paced(bool paced) { paced_ = paced; }

// Simulates the port disappearing. It is final for this object: stop_ stays set and no serving
// thread is started again.
void Rc5Simulator::hang_up() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(master_);
  // Marks the descriptor as closed so that the destructor does not close a number that may have
  // been reused.
  master_ = -1;
  // The keeping descriptor goes too, or the terminal would not hang up.
  ::close(slave_keep_);
  slave_keep_ = -1;
  // An empty thread for the destructor to join; joining a non-joinable one would throw.
  thread_ = std::thread([] {});
}

void Rc5Simulator::run() {
  // Survives across reads, because a frame may arrive in several pieces and one read may hold
  // several frames.
  SimBytes buf;
  std::uint8_t chunk[2048];
  while (!stop_) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, 100);
    if (stop_) break;
    if (r <= 0) continue;
    if (!(fds[0].revents & POLLIN)) {
      // poll() reports a hang-up immediately each time, so without this pause the loop would spin.
      if (fds[0].revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) continue;
    buf.insert(buf.end(), chunk, chunk + n);
    for (;;) {
      const std::size_t len = frame_length(buf);
      if (len == 0 || (len != SIZE_MAX && buf.size() < len)) break;
      if (len == SIZE_MAX) {
        std::lock_guard lock(mutex_);
        ++stats_.bad_frames;
        // Resynchronises by dropping one byte and trying again: FF FF before a valid frame counts
        // as two bad frames, and the frame is still found.
        buf.erase(buf.begin());
        continue;
      }
      SimBytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      // The length was known here, so the whole frame is dropped, not just its first byte.
      if (sum_of(frame.data(), len - 1) != frame.back()) {
        std::lock_guard lock(mutex_);
        ++stats_.bad_frames;
        continue;
      }
      // Waits for the time the request takes on the line, at 10 bits per byte: 434 microseconds
      // for 5 bytes.
      if (paced_) std::this_thread::sleep_for(std::chrono::microseconds(len * 10 * 1000000 / 115200));
      handle(frame);
    }
  }
}

// Queries build a reply, while write commands change the device and return without one. The lock
// covers the state and the reply's construction but not the sending, which may be slow and would
// block the accessors.
void Rc5Simulator::handle(const SimBytes& f) {
  SimBytes reply;
  {
    std::lock_guard lock(mutex_);
    Rc5SimDevice& d = device_;
    if (f[0] == 0xCC) {
      ++stats_.devinfo_requests;
      reply = sim_devinfo_reply(d, faults_);
    } else if (f[1] != d.station_no) {
      // A frame for another station gets no answer. Requests starting with 0xCC are answered
      // before this check, whatever station they carry.
      ++stats_.bad_frames;
      return;
    } else {
      // The fault overrides the announced total, and the pages below follow that total too.
      const std::size_t total = faults_.header_count ? *faults_.header_count : d.records.size();
      switch (f[2]) {
        case 0x01: {
          ++stats_.header_requests;
          reply.assign(11, 0);
          reply[0] = 0x55;
          put16(reply, 1, static_cast<std::uint16_t>(total));
          const auto& start = faults_.bad_start_time ? kBadInstant : d.start_time;
          std::copy(start.begin(), start.end(), reply.begin() + 3);
          break;
        }
        case 0x02: {
          stats_.page_requests.push_back(f[3]);
          // With 1001 records, page 2 starts at 1000 and holds one value in a 4-byte reply. Page 3
          // starts past the end and gives just the start byte and the sum.
          const std::size_t from = std::size_t{f[3]} * 500;
          const std::size_t n = from >= total ? 0 : std::min<std::size_t>(500, total - from);
          reply.assign(2 * n + 2, 0);
          reply[0] = 0x55;
          for (std::size_t k = 0; k < n; ++k) {
            // Positions that an inflated total announces beyond the stored records read as 0.
            const std::int16_t v = from + k < d.records.size() ? d.records[from + k] : 0;
            put16(reply, 1 + 2 * k, static_cast<std::uint16_t>(v));
          }
          break;
        }
        case 0x08:
          stats_.write_frames.push_back(f);
          if (!faults_.stays_running && (d.work_status == 1 || d.work_status == 3)) d.work_status = 2;
          return;
        case 0x05:
          stats_.write_frames.push_back(f);
          d.interval_seconds = f[4] * 3600u + f[5] * 60u + f[6];
          d.upper_tenths = static_cast<std::int16_t>((f[7] << 8) | f[8]);
          d.lower_tenths = static_cast<std::int16_t>((f[9] << 8) | f[10]);
          d.station_no = f[11];
          d.stop_button = f[12];
          d.start_delay = f[13];
          d.key_tone = f[14];
          d.alarm = f[15];
          d.unit = f[16];
          d.calibration_tenths = static_cast<std::int8_t>(f[17]);
          // New settings discard the stored records and reset the work status.
          d.records.clear();
          d.work_status = 0;
          return;
        case 0x07: {
          stats_.write_frames.push_back(f);
          const CivilDate date{(f[4] << 8) | f[5], f[6], f[7]};
          const std::int64_t at = days_from_civil(date) * kSecondsPerDay + f[8] * 3600 + f[9] * 60 + f[10];
          // Stores a difference rather than the time itself: a clock set one minute ahead gives
          // 60, which sim_devinfo_reply() adds back.
          d.clock_offset_seconds = at - host_now();
          return;
        }
        case 0x09:
          stats_.write_frames.push_back(f);
          // The text occupies a fixed 100 bytes, so the trailing zero padding is removed; zeros
          // inside the text stay.
          d.user_info.assign(f.begin() + 4, f.begin() + 104);
          while (!d.user_info.empty() && d.user_info.back() == '\0') d.user_info.pop_back();
          return;
        case 0x0B:
          stats_.write_frames.push_back(f);
          d.device_number.assign(f.begin() + 4, f.begin() + 14);
          while (!d.device_number.empty() && d.device_number.back() == '\0') d.device_number.pop_back();
          return;
        default:
          return;
      }
    }
    reply.back() = sum_of(reply.data(), reply.size() - 1);
    // A silent device still counts the request in its statistics, but no reply size is recorded.
    if (faults_.silent) return;
    if (faults_.first_byte) {
      reply[0] = *faults_.first_byte;
      // Summed again so that the wrong first byte is the sole defect in the frame.
      reply.back() = sum_of(reply.data(), reply.size() - 1);
    }
    // Applied after the last sum, which would otherwise undo it. Truncation follows, so it can cut
    // the sum off as well.
    if (faults_.bad_sum) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
    if (faults_.truncate_to && *faults_.truncate_to < reply.size()) reply.resize(*faults_.truncate_to);
    stats_.reply_sizes.push_back(reply.size());
  }
  send(std::move(reply));
}

void Rc5Simulator::send(SimBytes reply) {
  // At the line rate, byte k is due k x 10 bits / 115 200 baud after the start.
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < reply.size() && !stop_) {
    std::size_t n = reply.size() - sent;
    if (paced_) {
      // Slices of 64 bytes make data arrive gradually and let stop_ be noticed between them; a
      // full page of 1002 bytes takes about 87 ms.
      n = std::min<std::size_t>(n, 64);
      // Measured from the start of the reply, not from the previous slice, so late wake-ups do not
      // add up.
      const auto due = start + std::chrono::microseconds((sent + n) * 10 * 1000000 / 115200);
      std::this_thread::sleep_until(due);
    }
    const ssize_t w = ::write(master_, reply.data() + sent, n);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      continue;
    }
    // A full terminal buffer gives EAGAIN, after which the loop waits up to 50 ms for room and
    // checks stop_ again. Other errors abandon the rest of the reply.
    if (w < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
}

}  // namespace nvs::fakes
