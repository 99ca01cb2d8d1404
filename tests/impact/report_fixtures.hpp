// Small hand-made impact reports for the document, markdown and budget tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "impact/report.hpp"

namespace vornask::testing {

// The defaults describe a plain resolved caller of full weight, so a test spells out only what it
// is about. `lines` is range text such as "1-1" and is stored as given, without parsing.
inline ImpactCaller caller(std::string path, std::string lines, double weight = 1.0,
                           CallerEvidence evidence = CallerEvidence::Resolved,
                           std::optional<std::string> symbol = std::nullopt) {
  ImpactCaller c;
  c.path = std::move(path);
  c.lines = std::move(lines);
  c.weight = weight;
  c.evidence = evidence;
  c.symbol = std::move(symbol);
  return c;
}

// Works on its own copy and returns it, so it can wrap a caller() call inside an initializer list.
inline ImpactCaller tested(ImpactCaller c, std::string test) {
  c.tested_by = std::move(test);
  return c;
}

// Fields without a parameter keep their defaults, and the kind is fixed; a test that needs more
// sets it on the result afterwards, as with `commits`.
inline ChangedSymbol definition(std::string path, std::optional<std::string> symbol, std::string lines,
                                std::vector<ImpactCaller> callers = {}) {
  ChangedSymbol d;
  d.path = std::move(path);
  d.symbol = std::move(symbol);
  d.lines = std::move(lines);
  d.kind = "function";
  d.callers = std::move(callers);
  return d;
}

inline UnanalysedFile unanalysed(std::string path, UnanalysedReason reason,
                                 std::optional<std::string> language = std::nullopt,
                                 std::vector<std::uint32_t> lines = {}) {
  UnanalysedFile f;
  f.path = std::move(path);
  f.reason = reason;
  f.language = std::move(language);
  f.lines = std::move(lines);
  return f;
}

// Counts from zero: numbered("f", 3) gives f0, f1, f2. A zero or negative n gives an empty list.
inline std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A report with changes but nothing found yet: `empty` is up to the test.
inline ImpactReport base_report() {
  ImpactReport r;
  r.name = "proj";
  r.changed_files = {"src/a.py"};
  r.empty = false;
  return r;
}

}  // namespace vornask::testing
