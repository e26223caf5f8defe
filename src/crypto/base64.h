#pragma once
// Strict standard Base64 (RFC 4648 alphabet with '=' padding): the only accepted form is the one
// the encoder writes; white space, missing padding, stray characters and non-zero spare bits are refused.

#include <optional>

#include "crypto/bytes.h"

namespace nvs::crypto {

std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// None when the text is not exactly the encoding of some bytes.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace nvs::crypto
