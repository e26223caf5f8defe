#pragma once
// UTF-8 text walked character by character (Unicode scalar values), never cut inside a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace nvs::utf8 {

// One character read from a text: its code point and the number of bytes it takes.
// A byte that starts no valid sequence is read alone as one character (code point U+FFFD, length 1).
struct Char {
  char32_t code;
  std::size_t length;
  bool valid;
};

// The character that starts at byte `pos` of `text` (pos < text.size()).
Char decode_at(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// Number of characters in the text.
std::size_t char_count(std::string_view text);

// Byte length of the first `n` characters (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// The last `n` characters of the text (the whole text when it has fewer).
std::string_view last_chars(std::string_view text, std::size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// The control characters (U+0000-U+001F, U+007F-U+009F) and the bidirectional formatting characters
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): none shows as itself, and each can change
// how a text is laid out or what it seems to say around it.
bool is_hidden_control(char32_t c);
// True when the text holds one (an invalid sequence is not one).
bool contains_hidden_control(std::string_view text);

// True when any character of the text is Unicode white space.
bool contains_white_space(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Unicode lower case (invalid sequences replaced first); ASCII text takes a fast path.
std::string lowercase(std::string_view text);

// A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t c);

}  // namespace nvs::utf8
