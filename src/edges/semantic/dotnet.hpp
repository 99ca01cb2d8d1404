// C#, F#, Visual Basic and .NET project files linked by namespace imports,
// inheritance, type, attribute and member references, shared namespaces and
// the declarations of one partial type; and the files a change to them names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace dotnet {

// ".cs", ".fs", ".fsi", ".fsx", ".vb", ".csproj", ".fsproj", ".sln".
const StringSet& project_extensions();
bool is_dotnet_path(std::string_view path);

// Namespaces a text imports: `using` lines of a ".cs" path, `open` lines of an
// F# path, nothing for any other path.
StringSet using_namespaces(std::string_view text, std::string_view path);
// Every namespace the text declares.
StringSet namespace_name(std::string_view text);
// Capitalised pieces of every base list, cut before their generic arguments;
// the rest of the line stays with the last piece.
StringSet base_types(std::string_view text);

}  // namespace dotnet

}  // namespace vornask
