// Engine errors: the typed git and symbol-query errors and the boxed engine
// error that carries them up through context lines.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornask {

class GitError {
 public:
  enum class Kind : std::uint8_t {
    CommandFailed,
    NotARepo,
    InvalidRange,
    InvalidDuration,
    InvalidPath,
    Io,
    Timeout,
    Cancelled,
    Protocol,
    MissingObject,
    BlobTooLarge,
  };

  static GitError command_failed(std::string text) { return {Kind::CommandFailed, std::move(text), 0}; }
  static GitError not_a_repo(std::string path) { return {Kind::NotARepo, std::move(path), 0}; }
  static GitError invalid_range(std::string text) { return {Kind::InvalidRange, std::move(text), 0}; }
  static GitError invalid_duration(std::string text) { return {Kind::InvalidDuration, std::move(text), 0}; }
  static GitError invalid_path(std::string text) { return {Kind::InvalidPath, std::move(text), 0}; }
  // `detail` is the operating-system or stream error's own display text.
  static GitError io(std::string detail) { return {Kind::Io, std::move(detail), 0}; }
  static GitError timeout(std::uint64_t seconds) { return {Kind::Timeout, {}, seconds}; }
  static GitError cancelled() { return {Kind::Cancelled, {}, 0}; }
  static GitError protocol(std::string text) { return {Kind::Protocol, std::move(text), 0}; }
  static GitError missing_object(std::string spec) { return {Kind::MissingObject, std::move(spec), 0}; }
  static GitError blob_too_large(std::string spec, std::uint64_t size) {
    return {Kind::BlobTooLarge, std::move(spec), size};
  }

  Kind kind() const { return kind_; }
  // The payload text: message, path, range, spec, ... (empty for Timeout and Cancelled).
  const std::string& text() const { return text_; }
  // Seconds for Timeout, byte size for BlobTooLarge, 0 otherwise.
  std::uint64_t number() const { return number_; }

  std::string display() const;
  std::string debug() const;

  bool operator==(const GitError&) const = default;

 private:
  GitError(Kind kind, std::string text, std::uint64_t number)
      : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  std::uint64_t number_;
};

// The symbol query's error: `malformed` tells a malformed query from a
// well-formed one that found nothing.
struct SymbolQueryError {
  std::string message;
  bool malformed = false;

  std::string display() const { return message; }
  std::string debug() const;
  bool operator==(const SymbolQueryError&) const = default;
};

// The boxed engine error. Its display text is the outermost message only;
// the typed error it wraps (if any) is still found under added context.
class Error {
 public:
  static Error engine(std::string message) { return Error(std::move(message)); }
  // A caller's argument that names nothing the engine can work on (a range
  // side that is no revision, a text over its size limit): the caller's
  // mistake, not a failure of the run.
  static Error bad_argument(std::string message) {
    Error e(std::move(message));
    e.bad_argument_ = true;
    return e;
  }
  Error(GitError e) : payload_(std::move(e)) {}                 // NOLINT: implicit on purpose
  Error(SymbolQueryError e) : payload_(std::move(e)) {}         // NOLINT: implicit on purpose

  Error& with_context(std::string line) & {
    context_.push_back(std::move(line));
    return *this;
  }
  Error&& with_context(std::string line) && {
    context_.push_back(std::move(line));
    return std::move(*this);
  }

  const GitError* git() const { return std::get_if<GitError>(&payload_); }
  const SymbolQueryError* symbol_query() const { return std::get_if<SymbolQueryError>(&payload_); }
  bool is_bad_argument() const { return bad_argument_; }

  // Outermost message: the last context line, else the wrapped error's text.
  std::string display() const;
  // The root error's own text, without context.
  std::string root_display() const;
  // Every line, outermost first, joined with ": ".
  std::string chain() const;
  const std::vector<std::string>& context() const { return context_; }

 private:
  explicit Error(std::string message) : payload_(std::monostate{}), message_(std::move(message)) {}
  std::variant<std::monostate, GitError, SymbolQueryError> payload_;
  std::string message_;
  bool bad_argument_ = false;
  std::vector<std::string> context_;  // innermost first
};

// std::expected itself may be dropped without a word, so an ignored failure
// would compile; this thin wrapper makes every discard a build error. It keeps
// every constructor of std::expected and takes a plain one (what `transform`
// returns) so call sites read as before.
template <class T, class E>
class [[nodiscard]] Checked : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Checked(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}  // NOLINT: implicit on purpose
};

template <class T>
using Result = Checked<T, Error>;

template <class T>
using GitResult = Checked<T, GitError>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::engine(std::move(message))); }

}  // namespace vornask
