// Frames, the device information and its labels, the reply test.

#include <gtest/gtest.h>

#include "fakes/rc5_sim.h"
#include "logger/frames.h"

namespace nvs::rc5 {
namespace {

// A valid device reply with some bytes replaced, its sum fixed.
Bytes devinfo_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
  // Starts from the simulator's default reply of 160 bytes. Positions count from the start of the
  // frame, so 0 is the 0x55 marker and 159 the sum.
  Bytes b = fakes::sim_devinfo_reply(fakes::Rc5SimDevice{}, {});
  for (const auto& [at, v] : changes) b[at] = v;
  // Computed after the changes, so a change to byte 159 itself would be lost here. A test that
  // needs a wrong sum alters the returned bytes.
  b[159] = frame_sum(std::span<const std::uint8_t>(b).first(159));
  return b;
}

// Parses the default reply with some bytes replaced. A failure is reported and an empty DevInfo
// returned, because gtest's ASSERT macros cannot be used in a function that returns a value.
DevInfo parsed(std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
  auto d = parse_devinfo(devinfo_with(changes));
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text());
  return d.ok() ? *d : DevInfo{};
}

TEST(Rc5Frames, CommandFramesEndWithTheirSum) {
  EXPECT_EQ(devinfo_request(), (Bytes{0xCC, 0x00, 0x06, 0x00, 0xD2}));
  EXPECT_EQ(read_request(1, Command::DataHeader, 0), (Bytes{0x33, 0x01, 0x01, 0x00, 0x35}));
  // The sum keeps only its low byte: 33 + FE + 02 + 02 is 0x135, sent as 35.
  EXPECT_EQ(read_request(0xFE, Command::DataPage, 2), (Bytes{0x33, 0xFE, 0x02, 0x02, 0x35}));
  const Bytes stop = write_frame(7, Command::Stop, {});
  EXPECT_EQ(stop, (Bytes{0x33, 0x07, 0x08, 0x00, 0x42}));
  const Bytes serial = write_frame(1, Command::SerialNumber, padded_text("AB", 10));
  // Four bytes come before the data and the sum after it: 4 + 10 + 1 = 15. The text starts at byte
  // 4 and byte 13 is the last of its zero padding.
  ASSERT_EQ(serial.size(), 15u);
  EXPECT_EQ(serial[4], 'A');
  EXPECT_EQ(serial[13], 0);
  // Empty text still fills its whole field, 4 + 100 + 1 bytes, since the length of the frame
  // depends on the command and not on the text.
  EXPECT_EQ(write_frame(1, Command::Description, padded_text("", 100)).size(), 105u);
}

TEST(Rc5Frames, DevInfoFieldsDecode) {
  // Bytes 5, 6 and 7 are hours, minutes and seconds: 0, 1, 0 gives 60 s and 1, 0, 0 gives 3600 s.
  EXPECT_EQ(parsed({{5, 0}, {6, 1}, {7, 0}}).sample_interval_seconds, 60u);
  EXPECT_EQ(parsed({{5, 1}, {6, 0}, {7, 0}}).sample_interval_seconds, 3600u);
  // Limits are signed 16-bit tenths, high byte first: 0x012C is 300, or 30.0, and 0xFE70 is -400,
  // or -40.0. The calibration is a single signed byte, 0xFB being -5, or -0.5.
  const DevInfo limits = parsed({{8, 0x01}, {9, 0x2C}, {10, 0xFE}, {11, 0x70}, {152, 0xFB}});
  EXPECT_DOUBLE_EQ(limits.upper_limit_celsius, 30.0);
  EXPECT_DOUBLE_EQ(limits.lower_limit_celsius, -40.0);
  EXPECT_DOUBLE_EQ(limits.temperature_calibration, -0.5);
  // 30 February, then hour 24: no date.
  EXPECT_FALSE(parsed({{20, 0x07}, {21, 0xE9}, {22, 2}, {23, 30}, {24, 0}}).start_time);
  EXPECT_FALSE(parsed({{20, 0x07}, {21, 0xE9}, {22, 2}, {23, 3}, {24, 24}}).start_time);
  // The record count is stored high byte first, 0x03E9 being 1001. The other values checked below
  // are the simulator's defaults.
  const DevInfo d = parsed({{29, 0x03}, {30, 0xE9}});
  EXPECT_EQ(d.rec_count, 1001u);
  EXPECT_EQ(format_naive_datetime(*d.start_time), "2025-01-03T06:00:00");
  EXPECT_EQ(d.user_info, "Col Nord");
  EXPECT_EQ(d.device_number, "EL12345678");
  EXPECT_EQ(d.station_no, 1);
  EXPECT_EQ(d.model_no, 50);
}

TEST(Rc5Frames, TextFields) {
  Bytes zeros(100, 0);
  // A field of zeros means no text at all, which differs from an empty string.
  EXPECT_FALSE(decode_text(zeros));
  Bytes padded(100, 0);
  const std::string text = "  Col Nord";
  std::copy(text.begin(), text.end(), padded.begin());
  EXPECT_EQ(decode_text(padded), "Col Nord");
  // 0xFF cannot occur in UTF-8. It becomes the replacement character U+FFFD, bytes EF BF BD, and
  // the text around it is kept.
  const Bytes invalid{'a', 0xFF, 'b', 0};
  // The literal is split in two because b is a hexadecimal digit and would otherwise be read as
  // part of the \xBD escape.
  EXPECT_EQ(decode_text(invalid), "a\xEF\xBF\xBD" "b");
}

TEST(Rc5Frames, UnitStartDelayAndStates) {
  EXPECT_TRUE(parsed({{151, 49}}).celsius);
  EXPECT_TRUE(parsed({{151, 0}}).celsius);
  EXPECT_FALSE(parsed({{151, 19}}).celsius);
  // The high hex digit counts whole hours and a nonzero low digit adds one half hour, so 0x11
  // gives 2 + 1 = 3 and 0x0F gives 1. Past 0x60, six hours, the byte is read as no delay.
  for (const auto& [raw, half_hours] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {0x61, 0}, {0xFF, 0}, {0x0F, 1}, {0x60, 12}, {0x00, 0}, {0x10, 2}, {0x11, 3}})
    EXPECT_EQ(decode_start_delay(raw), half_hours) << int(raw);
  for (const auto& [half_hours, raw] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {0, 0x00}, {1, 0x01}, {2, 0x10}, {3, 0x11}, {12, 0x60}})
    EXPECT_EQ(encode_start_delay(half_hours), raw) << int(half_hours);

  // A status byte without a name keeps its number through the label, the name and the JSON. There
  // it is an object, whereas a known status is a plain string, so readers of the JSON must accept
  // both.
  const DevInfo unknown = parsed({{19, 7}});
  EXPECT_EQ(unknown.work_status.kind, WorkStatus::Kind::Unknown);
  EXPECT_EQ(work_status_label(unknown.work_status), "état inconnu (0x07)");
  EXPECT_EQ(work_status_name(unknown.work_status), "Unknown(7)");
  EXPECT_EQ(Json(unknown)["work_status"].dump(), R"({"Unknown":7})");
  EXPECT_EQ(work_status_label(WorkStatus::from_byte(1)), "enregistrement en cours");
  EXPECT_EQ(Json(parsed({{19, 3}}))["work_status"], "DelayedStart");
}

TEST(Rc5Frames, Labels) {
  EXPECT_EQ(firmware_label(23), "V2.3");
  EXPECT_FALSE(firmware_label(0));
  // 100 is the highest charge accepted; a byte above it gives no percentage instead of being cut
  // down to 100.
  EXPECT_EQ(battery_percent(100), 100);
  EXPECT_FALSE(battery_percent(101));
  EXPECT_EQ(model_label(0x28), "RC-4");
  EXPECT_EQ(model_label(0x2A), "RC-4HC");
  EXPECT_EQ(model_label(0x32), "RC-5");
  EXPECT_EQ(model_label(7), "modèle n° 7");
}

TEST(Rc5Frames, ReplyTestNamesWhatIsWrong) {
  // The sum is recomputed after the change, which leaves the first byte as the only fault to be
  // named.
  Bytes wrong_first = devinfo_with({{0, 0x00}});
  auto r = parse_devinfo(wrong_first);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Rc5ErrorKind::BadFrame);
  EXPECT_NE(r.error().text().find("DevInfo : premier octet 0x00 au lieu de 0x55"), std::string::npos);

  Bytes bad_sum = devinfo_with({});
  // Changed after devinfo_with has set the sum, so the length and the first byte are still right.
  // The cast lets 0xFF wrap to 0, and the same cast below brings back the expected value.
  bad_sum[159] = static_cast<std::uint8_t>(bad_sum[159] + 1);
  r = parse_devinfo(bad_sum);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Rc5ErrorKind::BadChecksum);
  EXPECT_EQ(r.error().expected, static_cast<std::uint8_t>(bad_sum[159] - 1));

  EXPECT_TRUE(Rc5SerialError::bad_checksum(90, 0x0B).text().starts_with(
      "Somme de contrôle incorrecte (attendue 0x5A, reçue 0x0B)."));
  // The first byte is right and the length wrong. The sum would not match either, 149 times 0x55
  // leaving 0x79 in the low byte, yet the text names the length.
  r = parse_devinfo(Bytes(150, 0x55));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("DevInfo : 150 octets au lieu de 160"), std::string::npos);
  // One byte cannot hold both marker and sum. The second argument only names the reply in the
  // error text.
  auto short_reply = check_reply(Bytes{0x55}, "page 3");
  ASSERT_FALSE(short_reply.ok());
  EXPECT_NE(short_reply.error().text().find("page 3 : trame trop courte"), std::string::npos);
}

TEST(Rc5Frames, DevInfoJsonAndSettings) {
  // Byte 148 is the start delay, 149 the key tone, 150 the alarm, 151 the unit, 152 the
  // calibration, 4 the firmware and 28 the battery.
  const DevInfo d = parsed({{148, 0x11}, {149, 49}, {150, 3}, {151, 19}, {152, 0x05}, {4, 12}, {28, 101}});
  const Json j = d;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"station_no", "model_no", "sample_interval_seconds", "rec_count",
                                            "start_time", "device_clock", "last_online", "work_status",
                                            "device_number", "user_info", "upper_limit_celsius",
                                            "lower_limit_celsius", "temperature_calibration", "celsius", "raw"}));
  // `raw` keeps the bytes undecoded: the battery stays 101 here although battery_percent gives no
  // value for it.
  EXPECT_EQ(j["raw"].dump(),
            R"({"firmware":12,"battery":101,"stop_button":19,"start_delay":17,"key_tone":49,"alarm":3,"unit":19})");
  EXPECT_EQ(j["start_time"], "2025-01-03T06:00:00");
  // The same bytes decoded: 0x11 becomes 3 half hours, and 19 means on for the stop button while
  // 49 means off for the key tone.
  EXPECT_EQ(Json(settings_from_devinfo(d)).dump(),
            R"({"sample_interval_seconds":300,"start_delay_half_hours":3,"stop_button_enabled":true,)"
            R"("upper_limit_celsius":30.0,"lower_limit_celsius":-40.0,"fahrenheit":true,"station_no":1,)"
            R"("key_tone_enabled":false,"alarm":3,"temperature_calibration":0.5})");
}

TEST(Rc5Errors, TextsCarryTheirFields) {
  EXPECT_TRUE(Rc5SerialError::unsupported_model(0x2A).text().starts_with(
      "Cet appareil annonce le modèle n° 42, qui n'est pas un RC-5 (n° 50)."));
  EXPECT_EQ(Rc5SerialError::port_gone("/dev/ttyUSB0").text(),
            "Le port /dev/ttyUSB0 a disparu — le logger a-t-il été débranché ?");
  EXPECT_TRUE(Rc5SerialError::stop_not_applied("enregistrement en cours").text().starts_with(
      "L'arrêt n'a pas été pris en compte : le logger annonce toujours l'état « enregistrement en cours »."));
  EXPECT_NE(Rc5SerialError::access_denied("/dev/ttyUSB0").text().find("dialout"), std::string::npos);
  const AppError app = to_app_error(Rc5SerialError::no_device());
  EXPECT_EQ(app.which(), AppErrorCase::Serial);
  // The conversion keeps the French text unchanged, so the user reads the same words whichever
  // error type carries them.
  EXPECT_EQ(app.display(), Rc5SerialError::no_device().text());
}

}  // namespace
}  // namespace nvs::rc5
