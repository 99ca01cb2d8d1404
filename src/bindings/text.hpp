// Unicode text tests the binding readers share.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vornask::bindings_text {

// The code point at byte i (advancing i); negative for an ill-formed sequence.
std::int32_t decode_at(std::string_view s, std::size_t& i);
bool is_space_cp(std::int32_t c);
// Unicode letters and numbers.
bool is_alnum_cp(std::int32_t c);
bool is_upper_cp(std::int32_t c);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// Pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white(std::string_view s);
// Every piece between separators, empty ones included.
std::vector<std::string_view> split_char(std::string_view s, char sep);

}  // namespace vornask::bindings_text
