// What the grammars' external scanners can hold. A scanner saves its state
// into a fixed buffer of the runtime, and some grammars' scanners overrun it
// or abort the process on texts nested deeply enough; such texts must never
// reach them.
#pragma once

#include <string_view>

namespace vornask {

// False when the text is beyond what the grammar of `name` can parse without
// overrunning its scanner's fixed state (YAML nested about 200 block levels
// deep, Kotlin with a thousand "${"). `parse_with_cached_parser` refuses
// such texts as it refuses a grammar of the wrong ABI.
bool grammar_can_hold(std::string_view name, std::string_view text);

}  // namespace vornask
