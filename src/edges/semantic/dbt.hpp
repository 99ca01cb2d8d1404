// dbt models linked through ref(), source() and macro calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace dbt {

// A .sql fragment whose own text holds "{{ ref(", "{{ source(" or "{{ config(".
bool is_dbt_model(const Fragment& fragment);
bool has_model_text(std::string_view text);
StringSet ref_names(std::string_view text);
// The table names (second argument) of source() calls.
StringSet source_refs(std::string_view text);
// Names called at the opening of an expression, Jinja keywords left out.
StringSet macro_calls(std::string_view text);

}  // namespace dbt

}  // namespace vornask
