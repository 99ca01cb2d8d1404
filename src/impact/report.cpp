/*
 * Turns the report's three enums into fixed lower-case words, returned as views of string
 * literals, which stay valid for the whole program.
 */
#include "impact/report.hpp"

namespace vornask {

std::string_view caller_evidence_name(CallerEvidence evidence) noexcept {
  switch (evidence) {
    case CallerEvidence::Resolved: return "resolved";
    case CallerEvidence::Candidate: return "candidate";
    case CallerEvidence::Name: return "name";
  }
  // Reached only by a value outside the enumerators, such as 3 cast to the type; the word matches
  // ImpactCaller's default evidence.
  return "resolved";
}

std::string_view caller_relation_name(CallerRelation relation) noexcept {
  switch (relation) {
    case CallerRelation::Call: return "call";
    case CallerRelation::Reference: return "reference";
    case CallerRelation::Implementation: return "implementation";
  }
  return "call";
}

std::string_view unanalysed_reason_name(UnanalysedReason reason) noexcept {
  switch (reason) {
    case UnanalysedReason::NoGrammar: return "no_grammar";
    case UnanalysedReason::ParseFailed: return "parse_failed";
    case UnanalysedReason::ParsePartial: return "parse_partial";
    case UnanalysedReason::ParseTimeout: return "parse_timeout";
    case UnanalysedReason::TooLarge: return "too_large";
    case UnanalysedReason::Unreadable: return "unreadable";
  }
  // An out-of-range value, such as 6, gets the word of UnanalysedFile's default reason.
  return "parse_failed";
}

}  // namespace vornask
