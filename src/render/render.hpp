// The context document "vornask.context.v1" and the small writers that put
// every output record into an insertion-ordered JSON object.
//
// The pipeline fills the records below (change listing, run result with its
// diagnostics); `context_document_json` turns a run result into the object
// that the Python surface converts key by key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/effective_config.hpp"
#include "intake/change_class.hpp"
#include "run/resource.hpp"
#include "lang/sanitize.hpp"
#include "base/types.hpp"

namespace vornask {

using Json = nlohmann::ordered_json;
// Fragment id to score (as in graph.hpp).
using ScoreMap = std::unordered_map<FragmentId, double, FragmentIdHash>;

// ---- records of the context document ----------------------------------------

struct ContextFragment {
  std::string path;  // root-relative
  std::string lines;  // "start-end"
  std::optional<std::string> role;  // "changed"
  std::string kind;
  std::optional<std::string> symbol;
  SharedStr content;  // null when absent
};

struct ChangedFileEntry {
  std::string path;
  ChangeClass change_class = ChangeClass::Content;
  bool represented = false;
  bool no_fragments = false;
};

struct RenamedFile {
  std::string from;
  std::string to;
};

struct ContextDocument {
  std::string schema = "vornask.context.v1";
  std::string name;
  std::string type = "diff_context";
  std::optional<std::string> commit_message;
  std::vector<std::string> commit_messages;
  std::uint64_t commit_count = 0;
  std::vector<std::string> changed_files;
  std::vector<ChangedFileEntry> changes;
  std::vector<std::string> deleted_files;
  std::vector<RenamedFile> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::uint64_t policy_excluded_count = 0;
  std::uint64_t fragment_count = 0;
  std::vector<ContextFragment> fragments;
  std::optional<Redactions> redactions;
};

// What the caller knows of the range, copied into the document.
struct ChangeListing {
  std::optional<std::string> commit_message;  // head commit's message
  std::vector<std::string> commit_messages;   // as the selection kept them
  std::uint64_t commit_count = 0;             // commits in the range
  std::vector<std::string> changed_files;     // root-relative, in listing order
  std::vector<std::pair<std::string, ChangeClass>> change_entries;  // (root-relative path, change class)
  std::vector<std::string> deleted_files;
  std::vector<RenamedFile> renamed_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::uint64_t policy_excluded_count = 0;
  StringSet no_fragment_paths;  // root-relative changed paths that have no fragment at all
};

// Stage timings and counters of a scored run, written as "latency".
struct RunDiagnostics {
  struct EdgeEmission {
    std::string category;
    std::uint64_t raw = 0;
    std::uint64_t deduped = 0;
  };
  std::vector<EdgeEmission> edge_emissions_by_category;
  double pre_phase_ms = 0, parse_changed_ms = 0, universe_walk_ms = 0, discovery_ms = 0, parse_discovered_ms = 0,
         tokenization_ms = 0, graph_build_ms = 0, scoring_selection_ms = 0, total_ms = 0, scoring_ms = 0,
         selection_ms = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t greedy_iters = 0;
  std::uint64_t edges_before_cap = 0, edges_dropped_by_cap = 0, nodes_capped = 0, max_out_edges_per_node = 0;
  std::uint64_t ppr_forward_pushes = 0, ppr_backward_pushes = 0;
  double stopping_certificate = 0;
  std::uint64_t peak_rss_bytes = 0;
  bool ppr_truncated = false;
};

struct RunResult {
  ContextDocument document;
  std::optional<ProvenanceHeader> provenance;
  std::optional<RunStatus> coverage;
  std::optional<RunDiagnostics> diagnostics;
};

// ---- the context document ------------------------------------------------------

// Last component of the canonical root, or the whole path when it has none.
std::string document_name(const std::filesystem::path& root);

// The document with no fragments and empty lists.
RunResult new_context_document(const std::filesystem::path& root);

// Renders `fragments` (merging adjacent ones of the same role per file),
// orders them changed first, redacts credentials and copies the listing.
// A fragment is "changed" when its id is in either set.
RunResult build_context_document(const std::filesystem::path& root, const std::vector<Fragment>& fragments,
                                 bool no_content, const FragmentIdSet& changed_ids, const FragmentIdSet& core_ids,
                                 const ScoreMap& relevance, const ChangeListing& listing);

// The symbol a fragment without its own shows: the first definition pattern
// of its kind's family that matches its text.
std::optional<std::string> fallback_symbol(FragmentKind kind, std::string_view text);

// The whole object handed to Python: the document's keys in order, then
// "latency" (the diagnostics, else {"total_ms": measured} when the caller
// measured the call, else {}).
Json context_document_json(const RunResult& result, std::optional<double> measured_ms);

// ---- generic writers ------------------------------------------------------------

// Rounds to one decimal, half away from zero.
double round_timing_ms(double ms);
// A number, or null when not finite.
Json f64_value(double value);

void json_entry_u32(Json& object, std::string_view key, std::uint32_t value);
void json_entry_f64(Json& object, std::string_view key, double value);
void json_entry_timing(Json& object, std::string_view key, double ms);
void json_entry_bool(Json& object, std::string_view key, bool value);
void json_entry_string(Json& object, std::string_view key, std::string_view value);
void json_entry_opt_string(Json& object, std::string_view key, const std::optional<std::string>& value);
void json_entry_string_list(Json& object, std::string_view key, const std::vector<std::string>& values);
void json_entry_reason_list(Json& object, std::string_view key, const std::vector<LimitReason>& reasons);
void serialize_type_tag_entry(Json& object, std::string_view tag);
// Every path a document shows is written through these two, so a name shaped
// like a credential is redacted wherever it appears (`shown_path`).
Json shown_path_json(std::string_view path);
void json_entry_path_list(Json& object, std::string_view key, const std::vector<std::string>& paths);

// ---- dedicated writers ------------------------------------------------------------

void serialize_fragments_entry(Json& object, const std::vector<ContextFragment>& fragments);
// null when there is no status.
void serialize_context_coverage_entry(Json& object, const std::optional<RunStatus>& status);
void serialize_limited_files_entry(Json& object, const std::vector<LimitedFile>& files);
void serialize_redactions_entry(Json& object, const Redactions& redactions);
void serialize_edge_emissions_entry(Json& object, const std::vector<RunDiagnostics::EdgeEmission>& emissions);
// null when there is no header.
void serialize_provenance_entry(Json& object, const std::optional<ProvenanceHeader>& header);

// Locate document records.
struct LocateReason {
  enum class Type : std::uint8_t { Changed, Edge, Proximity, PostPass } type = Type::Changed;
  std::string category;  // edge
  std::string from;      // edge
  double mass = 0;       // edge
  std::uint32_t seed_hops = 0;  // proximity
};

struct LocateItem {
  std::string path;
  std::string lines;
  std::string kind;
  std::optional<std::string> symbol;
  std::optional<std::string> role;
  std::optional<std::string> group;
  double score = 0;
  std::uint32_t tokens = 0;
  std::vector<LocateReason> reasons;
};

struct OverflowItem {
  std::string path;
  std::string lines;
  double score = 0;
  std::uint32_t tokens = 0;
  std::string why;
};

struct LocateCoverage {
  std::vector<std::string> unparsed_files;
  std::vector<std::string> zero_edge_files;
  bool ppr_truncated = false;
  std::uint64_t next_up = 0;
  std::vector<LimitReason> limit_reasons;
  std::vector<LimitReason> capped;
  std::vector<LimitedFile> limited_files;
  std::vector<std::string> unrepresented_changed_files;
  std::vector<std::string> no_fragment_changed_files;
  double confidence = 0;
};

Json locate_item_json(const LocateItem& item);
void serialize_items_entry(Json& object, const std::vector<LocateItem>& items);
void serialize_overflow_entry(Json& object, const std::vector<OverflowItem>& overflow);
void serialize_locate_coverage_entry(Json& object, const LocateCoverage& coverage);

}  // namespace vornask
