// Contracts a change may break without a caller being listed (schema files,
// the order and cap of the contract list), and the opposite case: a change
// that only extends a signature compatibly, so its callers stay valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "impact/report.hpp"

namespace vornask {

struct DiffFileHunks;

inline constexpr std::size_t MAX_CONTRACTS = 12;

// A parameter list cut out of a declaration; every part white-space normalised.
struct SignatureParts {
  std::string head;                 // before the "("
  std::vector<std::string> params;  // split at top-level commas
  std::string tail;                 // from the matching ")" on
  bool operator==(const SignatureParts&) const = default;
};

// Runs of white space as single spaces, none at either end.
std::string normalize_white_space(std::string_view text);

std::optional<SignatureParts> split_signature(std::string_view text);
// The default value is a marker that the value is still required ("...",
// "Field(...").
bool is_required_default(std::string_view text);
// The touching hunks only append optional parameters to the header, or only
// insert defaulted members where nothing follows them.
bool signature_compatible(const Fragment& definition, const std::vector<const DiffFileHunks*>& touching,
                          std::string_view signature_header);
// Callers that stay valid after a compatible change: every one whose
// evidence is not "candidate".
std::uint64_t compatible_caller_count(const std::vector<ImpactCaller>& callers);

// A schema or migration file, by its path alone.
bool is_schema_path(std::string_view path);

// A contract of a definition, with whether that definition had callers (the
// order puts those first).
struct DefinitionContract {
  Contract contract;
  bool has_callers = false;
};

// Schema contracts in file order, then the definition contracts (with
// callers first, then by path), cut to MAX_CONTRACTS; `omitted` gets the
// number cut.
std::vector<Contract> order_contracts(std::vector<Contract> schema, std::vector<DefinitionContract> definitions,
                                      std::uint64_t& omitted);

}  // namespace vornask
