/*
 * Compiles a list of literals into one Hyperscan database and reports their matches through a
 * callback. The order is build, then make_scratch on the result, then scan with that scratch. Each
 * literal's id is its position in the list, which also indexes the stored lengths used to work out
 * where a match begins. Database and scratch are owned through untyped pointers that are freed on
 * destruction.
 */
#include "edges/literal_matcher.hpp"

#include <hs/hs.h>

#include <limits>
#include <utility>
#include <stdexcept>

namespace vornask {

namespace {

// Borrowed pointers, valid while the hs_scan call that carries them runs.
struct ScanContext {
  const std::vector<std::uint32_t>* lengths;
  const std::function<void(const LiteralMatcher::Occurrence&)>* f;
};

// The start offset is not requested at compile time, so it is derived from the end: a literal of 3
// bytes ending at 10 begins at 7. Returning 0 lets the scan go on; another value would end it and
// make scan throw.
int on_match(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/,
             void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  auto end = static_cast<std::size_t>(to);
  (*c->f)(LiteralMatcher::Occurrence{id, end - (*c->lengths)[id], end});
  return 0;
}

}  // namespace

LiteralMatcher::Scratch::~Scratch() {
  if (scratch_) hs_free_scratch(static_cast<hs_scratch_t*>(scratch_));
}

// The source is set to null so that one destructor alone frees the space.
LiteralMatcher::Scratch::Scratch(Scratch&& other) noexcept : scratch_(other.scratch_) { other.scratch_ = nullptr; }

LiteralMatcher::Scratch& LiteralMatcher::Scratch::operator=(Scratch&& other) noexcept {
  // After the swap the other object holds the old space and frees it when destroyed; assigning an
  // object to itself changes nothing.
  std::swap(scratch_, other.scratch_);
  return *this;
}

LiteralMatcher& LiteralMatcher::operator=(LiteralMatcher&& other) noexcept {
  // Database and lengths must move together, since match ids index the lengths.
  std::swap(database_, other.database_);
  std::swap(lengths_, other.lengths_);
  return *this;
}

LiteralMatcher::~LiteralMatcher() {
  if (database_) hs_free_database(static_cast<hs_database_t*>(database_));
}

LiteralMatcher::LiteralMatcher(LiteralMatcher&& other) noexcept
    : database_(other.database_), lengths_(std::move(other.lengths_)) {
  other.database_ = nullptr;
}

Result<LiteralMatcher> LiteralMatcher::build(std::span<const std::string> literals) {
  if (literals.empty()) return std::unexpected(Error::engine("literal matcher: no literals"));
  // Hyperscan takes ids and the count as unsigned, so a longer list could not be numbered.
  if (literals.size() > std::numeric_limits<unsigned>::max())
    return std::unexpected(Error::engine("literal matcher: too many literals"));
  std::vector<const char*> expressions;
  std::vector<unsigned> flags, ids;
  std::vector<std::size_t> lens;
  LiteralMatcher m;
  expressions.reserve(literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    // Points into the caller's strings, which is enough because compilation ends before build
    // returns. Lengths are passed separately, so no terminator is relied on.
    expressions.push_back(literals[i].data());
    flags.push_back(HS_FLAG_CASELESS);
    ids.push_back(static_cast<unsigned>(i));
    lens.push_back(literals[i].size());
    m.lengths_.push_back(static_cast<std::uint32_t>(literals[i].size()));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  hs_error_t rc = hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lens.data(),
                                       static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr, &db, &err);
  if (rc != HS_SUCCESS) {
    std::string message = "literal matcher: ";
    // The message is copied before the error object that holds it is freed; a null error falls
    // back to fixed text.
    message += err && err->message ? err->message : "compile failed";
    if (err) hs_free_compile_error(err);
    return std::unexpected(Error::engine(std::move(message)));
  }
  // From here m owns the database; on the earlier returns its pointer is still null and nothing is
  // freed.
  m.database_ = db;
  return m;
}

Result<LiteralMatcher::Scratch> LiteralMatcher::make_scratch() const {
  Scratch s;
  hs_scratch_t* raw = nullptr;
  // Scratch is sized for this database, so one made from another matcher may not fit.
  if (hs_alloc_scratch(static_cast<hs_database_t*>(database_), &raw) != HS_SUCCESS)
    return std::unexpected(Error::engine("literal matcher: no scratch space"));
  s.scratch_ = raw;
  return s;
}

void LiteralMatcher::scan(std::string_view text, Scratch& scratch,
                          const std::function<void(const Occurrence&)>& f) const {
  // hs_scan takes the length as unsigned, so a larger size would be cut short by the cast below.
  if (text.size() > std::numeric_limits<unsigned>::max()) throw std::runtime_error("literal matcher: text too long");
  ScanContext ctx{&lengths_, &f};
  hs_error_t rc = hs_scan(static_cast<hs_database_t*>(database_), text.data(), static_cast<unsigned>(text.size()),
                          0, static_cast<hs_scratch_t*>(scratch.scratch_), &on_match, &ctx);
  // The callback never asks to stop, so any result but success is a real scan error. Matches
  // already passed to f are not taken back.
  if (rc != HS_SUCCESS) throw std::runtime_error("literal matcher: scan failed");
}

}  // namespace vornask
