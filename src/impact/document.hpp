// The impact document: the report as one compact JSON object in a fixed key
// order, with every empty or zero member left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "impact/report.hpp"

namespace vornask {

// Never fails on the report's content: text that is not UTF-8 is repaired,
// a weight that is not a finite number becomes null.
std::string serialize_impact_report(const ImpactReport& report);

// The document's top-level members, in the order it writes them.
enum class ImpactKey : std::uint8_t {
  Schema, Name, Range, IndexTree, Symbol, ChangedFiles, UntrackedFiles, DeletedFiles, StaleReferences,
  StaleReferencesOmitted, CommitCount, Changed, Contracts, Empty, Truncated, DefinitionsOmitted,
  ChangedFilesOmitted, UntrackedFilesOmitted, DeletedFilesOmitted, ContractsOmitted, Limits, TestsKnown,
  UntestedDefinitions, UntestedUnlisted, UntestedCalledInDiff, UntestedUnlistedOmitted,
  UntestedCalledInDiffOmitted, LayoutOnly, LockfileChanges, LockfileChangesOmitted, LayoutOnlyOmitted,
  WithheldFiles, UnanalysedFiles, UnanalysedFilesOmitted,
};
inline constexpr std::size_t IMPACT_KEY_COUNT = 34;

// The document in pieces, for budget fitting, which measures a trimmed
// report without writing it whole again. The document is "{", the present
// members joined by ",", and "}". The member `changed` is "\"changed\":[",
// its definitions joined by ",", and "]"; a definition is its opening, its
// callers' texts joined by ",", and its closing.

// `"key":value`, or nothing when the member is left out; always nothing for
// `changed`.
std::optional<std::string> impact_member_text(const ImpactReport& report, ImpactKey key);
// From "{" up to and including "\"callers\":[".
std::string impact_definition_opening(const ChangedSymbol& definition);
// From the "]" that closes the callers up to and including the last "}".
std::string impact_definition_closing(const ChangedSymbol& definition);
std::string impact_caller_text(const ImpactCaller& caller);

// Writes `key` with one object per file (path, language, reason, lines).
void write_unanalysed_files(nlohmann::ordered_json& object, std::string_view key,
                            const std::vector<UnanalysedFile>& files);

}  // namespace vornask
