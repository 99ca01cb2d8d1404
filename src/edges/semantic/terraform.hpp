// Terraform and HCL fragments linked by the names they declare and reference,
// and to the files of the local modules they call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace terraform {

bool is_terraform_path(std::string_view path);
// Names assigned inside locals blocks (nested map keys included).
StringSet locals_entries(std::string_view text);
// Variables, type.name of resources and data sources, locals and modules.
StringSet declarations(std::string_view text);
bool references_any(std::string_view text, const StringSet& names);
// A module source that names a local directory: "./…" or "../…".
bool is_local_source(std::string_view source);

}  // namespace terraform

}  // namespace vornask
