#pragma once
// Folder network/: the weather networks (Infoclimat, ROMMA): their clients, readers and imports.
// Uses the folders below it; its imports end in the import routine or the store's series writes.
//
// Field readers of the ROMMA network shared by its live client and its archive reader.

#include <optional>
#include <string_view>

namespace nvs::network {

// The ROMMA network's web domain, named in the attribution of its data.
inline constexpr std::string_view kRommaWebDomain = "www.romma.fr";

// A wind direction in degrees [0, 360): one of the 16 French compass names (O for west, any letter
// case), else a number; none when the text gives neither.
std::optional<double> parse_wind_direction_text(std::string_view text);

}  // namespace nvs::network
