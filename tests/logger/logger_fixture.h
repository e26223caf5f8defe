/*
 * Installs shared hooks for the rc5 code before each test and puts defaults back afterwards. The
 * pause and trace callbacks capture the fixture itself, so TearDown must replace them before the
 * fixture is destroyed. Both callbacks append to lists under one mutex, and tests read those lists
 * through accessors that return copies.
 */
#pragma once
// Shared set-up of the logger tests: an enumerator whose ports the test changes, short link
// timings with every requested pause recorded, and the trace lines captured.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/rc5_sim.h"
#include "logger/ports.h"
#include "logger/session.h"

namespace nvs::testing {

class FakeEnumerator final : public rc5::PortEnumerator {
 public:
  Result<std::vector<rc5::SystemPort>, std::string> list() const override {
    std::lock_guard lock(mutex_);
    // A stored failure wins over the port list, and neither setter clears it: after fail(), later
    // calls keep returning the error even if set() supplies new ports.
    if (failure) return err(*failure);
    return ports;
  }
  void set(std::vector<rc5::SystemPort> p) {
    std::lock_guard lock(mutex_);
    ports = std::move(p);
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    failure = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<rc5::SystemPort> ports;
  std::optional<std::string> failure;
};

inline rc5::SystemPort ch340(const std::string& path, std::optional<std::string> serial = std::nullopt) {
  rc5::SystemPort p;
  p.name = path;
  p.usb_vid = rc5::kCh340Vid;
  p.usb_pid = rc5::kCh340Pid;
  p.usb_serial = std::move(serial);
  return p;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rc5::Rc5Timings t;
    t.close_gap = std::chrono::milliseconds(0);
    t.busy_retry = std::chrono::milliseconds(700);
    t.reserve_wait = std::chrono::milliseconds(3000);
    t.identify_timeout = std::chrono::milliseconds(1000);
    // The duration is recorded before the wait, and the inner scope releases the mutex before
    // sleeping, so traces and accessors on other threads are not blocked for up to 3000 ms.
    t.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mutex);
        sleeps.push_back(d);
      }
      std::this_thread::sleep_for(d);
    };
    rc5::set_timings(t);
    rc5::set_trace_sink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      traces.emplace_back(line);
    });
    rc5::set_port_enumerator(enumerator);
  }
  void TearDown() override {
    rc5::set_timings({});
    rc5::set_trace_sink(nullptr);
    rc5::set_port_enumerator(nullptr);
  }

  std::vector<std::string> trace_lines() {
    std::lock_guard lock(mutex);
    return traces;
  }
  std::vector<std::chrono::milliseconds> recorded_sleeps() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  void clear_records() {
    std::lock_guard lock(mutex);
    traces.clear();
    sleeps.clear();
  }

  // Ownership is shared with the installed hook, so a test can change the ports after SetUp.
  std::shared_ptr<FakeEnumerator> enumerator = std::make_shared<FakeEnumerator>();
  std::mutex mutex;
  std::vector<std::string> traces;
  std::vector<std::chrono::milliseconds> sleeps;
};

}  // namespace nvs::testing
