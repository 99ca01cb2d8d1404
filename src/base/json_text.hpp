// Documents as compact JSON text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vornask {

// The compact text nlohmann writes for `value`, except for a string (value or
// key) holding bytes that are not UTF-8, as a file name may: each such byte is
// written as the escape \udcXX, the form Python's json module gives the str
// that os.fsdecode makes of the name, so the name read back is the name.
std::string compact_json_text(const nlohmann::ordered_json& value);

}  // namespace vornask
