/*
 * Holds the name, version and package texts as compile-time constants that including files share.
 */
#pragma once
// The product's identity, fixed at build time.

#include <string_view>

namespace nvs::identity {

inline constexpr std::string_view kProductName = "Nivaloe";
// Same version as the four constants below (0, 6, 2, "beta.1"); none is derived from another, so
// change them together.
inline constexpr std::string_view kVersion = "0.6.2-beta.1";
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 6;
inline constexpr int kVersionPatch = 2;
inline constexpr std::string_view kVersionPre = "beta.1";
inline constexpr std::string_view kAppIdentifier = "fr.tarnoval.nivaloe";
inline constexpr std::string_view kPackageName = "nivaloe";
inline constexpr std::string_view kDescription = "Nivaloe — chasse aux TAF (Trous À Froid) du Vercors";
inline constexpr std::string_view kAuthors = "";

}  // namespace nvs::identity
