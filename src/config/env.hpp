// Environment readers: the typed reads of VORNASK_* variables every layer
// uses; the effective configuration built from them is effective_config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_vars.hpp"

namespace vornask {

// ---------------------------------------------------------------------------
// Readers. A variable is usable when set and valid UTF-8; values are used as
// they stand (nothing is trimmed). No reader fails.
// ---------------------------------------------------------------------------

// The value when usable.
std::optional<std::string> env_text(std::string_view name);
// Decimal number; only +0, -0 or a positive finite value is taken.
double env_f64_checked(std::string_view name, double fallback);
// env_f64_checked, then clamped to [0, 1].
double env_f64(std::string_view name, double fallback);
// env_f64_checked, then clamped to [0.0001, 0.9999].
double env_f64_unit(std::string_view name, double fallback);
// Unsigned decimal ("+" allowed, digits only, no overflow); 0 gives 0.
std::uint64_t env_usize(std::string_view name, std::uint64_t fallback);
// As env_usize, but 0 also gives the default.
std::uint64_t env_u64_or(std::string_view name, std::uint64_t fallback);
std::string env_string_or(std::string_view name, std::string_view fallback);
// A row of the variable table read by its own reader and default; a row
// whose reader is of another kind (or Own) is a fault: std::logic_error.
std::uint64_t env_count(EnvVar var);  // Count, PositiveCount
double env_real(EnvVar var);          // NonNegative, Fraction, OpenUnit
std::string env_string(EnvVar var);   // Text
// The integer syntax of the unsigned readers: optional "+", then digits only,
// fitting in u64.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace vornask
