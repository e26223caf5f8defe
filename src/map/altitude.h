#pragma once
// Ground altitude of a position from the IGN altitude service (RGE ALTI, France only).

#include <chrono>
#include <string>

#include "core/result.h"
#include "map/ign_service.h"

namespace nvs::map {

inline constexpr std::chrono::milliseconds kAltitudeTimeout{15000};
inline constexpr double kAltitudeNoData = -99998.0;
// The altitude answer is a small JSON text: a larger one is refused unread.
inline constexpr std::size_t kAltitudeMaxBytes = 64 << 10;

// A failure of the lookup; `text` is shown unchanged (the application error Other).
struct AltitudeError {
  std::string text;
};

// The address of the lookup: lon and lat with six decimals, longitude first.
std::string altitude_request_url(const std::string& base_url, double latitude, double longitude);

// Elevation in metres rounded to 0.1 m. One request per call, with a client of its own.
Result<double, AltitudeError> ign_altitude(double latitude, double longitude, const std::string& base_url,
                                           const std::string& user_agent,
                                           std::chrono::milliseconds timeout = kAltitudeTimeout);

// Reads the service's answer (status already checked): the rounded elevation or the failure.
Result<double, AltitudeError> parse_altitude_answer(const std::string& body);

}  // namespace nvs::map
