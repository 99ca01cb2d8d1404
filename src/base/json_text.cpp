// Compact JSON text that keeps the bytes of names that are not UTF-8.
#include "base/json_text.hpp"

#include <vector>

#include "base/text.hpp"

namespace vornask {
namespace {

using Json = nlohmann::ordered_json;

// Looks for a string or key that is not UTF-8 and stops at the first. The explicit stack holds
// pointers into `value`, so deep nesting costs heap instead of call stack.
bool json_has_foreign_bytes(const Json& value) {
  std::vector<const Json*> open{&value};
  while (!open.empty()) {
    const Json* v = open.back();
    open.pop_back();
    if (v->is_string() && !is_valid_utf8(v->get_ref<const std::string&>())) return true;
    if (v->is_object()) {
      for (auto it = v->cbegin(); it != v->cend(); ++it) {
        if (!is_valid_utf8(it.key())) return true;
        open.push_back(&*it);
      }
    } else if (v->is_array()) {
      for (const Json& item : *v) open.push_back(&item);
    }
  }
  return false;
}

// Writes `value` recursively, one call per nesting level, sending strings and keys through
// append_json_string so that foreign bytes are not left to dump.
void append_compact_json(std::string& out, const Json& value) {
  if (value.is_string()) {
    append_json_string(out, value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, it.key());
      out.push_back(':');
      append_compact_json(out, *it);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& item : value) {
      if (!first) out.push_back(',');
      first = false;
      append_compact_json(out, item);
    }
    out.push_back(']');
  } else {
    // What is left, such as numbers, booleans and null, holds no text that needs the byte
    // handling.
    out += value.dump();
  }
}

}  // namespace

std::string compact_json_text(const Json& value) {
  // The usual document holds only UTF-8 and is written by nlohmann alone.
  if (!json_has_foreign_bytes(value)) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The replace handler would turn foreign bytes into U+FFFD and lose the name, so such a document
  // is written by hand.
  std::string out;
  append_compact_json(out, value);
  return out;
}

}  // namespace vornask
