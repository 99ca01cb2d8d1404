#include "hook/shell_tokens.hpp"

#include <deque>
#include <optional>

#include "base/text.hpp"

namespace vornask {

namespace {

// A cursor over the command's code points; words keep the original bytes.
class Stream {
 public:
  explicit Stream(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  // The code point at the cursor (0 at the end) and its width in bytes.
  char32_t peek(std::size_t* width = nullptr) const {
    if (done()) {
      if (width) *width = 0;
      return 0;
    }
    std::size_t j = i_;
    char32_t c = code_point_at(s_, j);
    if (width) *width = j - i_;
    return c;
  }
  // The byte `ahead` bytes past the cursor (0 past the end); for ASCII look-ahead.
  char byte_at(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  // Moves past one code point and returns its bytes.
  std::string_view take() {
    std::size_t w = 0;
    peek(&w);
    std::string_view bytes = s_.substr(i_, w);
    i_ += w;
    return bytes;
  }
  void skip_bytes(std::size_t n) { i_ = std::min(s_.size(), i_ + n); }
  std::size_t pos() const { return i_; }
  std::string_view slice(std::size_t from, std::size_t to) const { return s_.substr(from, to - from); }
  // The rest of the current line without its "\n", moving past the "\n".
  std::string_view take_line(bool* had_newline) {
    std::size_t nl = s_.find('\n', i_);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = s_.substr(i_);
      i_ = s_.size();
      *had_newline = false;
    } else {
      line = s_.substr(i_, nl - i_);
      i_ = nl + 1;
      *had_newline = true;
    }
    return line;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct PendingHeredoc {
  std::string delimiter;
  bool strip_tabs = false;
};

bool is_blank_cp(char32_t c) { return c != '\n' && is_unicode_white_space(c); }

bool all_ascii_digits(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// The body line ends a here-document when it equals the delimiter (after
// leading tabs are removed for "<<-").
bool ends_body(std::string_view line, const PendingHeredoc& doc) {
  if (doc.strip_tabs)
    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  return line == doc.delimiter;
}

// Reads the word after "<<", "<<-" or "<<<" and leaves the character that
// ended it unread. Quotes group and are dropped; a backslash outside quotes
// takes the next character literally.
std::string read_heredoc_word(Stream& in) {
  std::string word;
  char32_t quote = 0;
  while (!in.done()) {
    char32_t c = in.peek();
    if (quote) {
      std::string_view bytes = in.take();
      if (c == quote) quote = 0;
      else word += bytes;
      continue;
    }
    if (is_unicode_white_space(c) || c == '&' || c == ';' || c == '|' || c == '<' || c == '>') break;
    if (c == '\'' || c == '"') {
      quote = c;
      in.take();
      continue;
    }
    if (c == '\\') {
      in.take();
      if (!in.done()) word += in.take();
      continue;
    }
    word += in.take();
  }
  return word;
}

// Consumes what follows ">" (further ">" and "&", blanks, the target) and
// tells whether the redirection duplicates a descriptor. The target ends at
// white space (a newline included, so the next line is never swallowed), ";",
// "&", "|" or the end, and is left for the token reader to see.
bool skip_redirect_target(Stream& in) {
  bool dup = false;
  while (!in.done()) {
    char32_t c = in.peek();
    if (c == '>') in.take();
    else if (c == '&') {
      dup = true;
      in.take();
    } else break;
  }
  while (!in.done() && is_blank_cp(in.peek())) in.take();
  while (!in.done()) {
    char32_t c = in.peek();
    if (is_unicode_white_space(c) || c == ';' || c == '&' || c == '|') break;
    in.take();
  }
  return dup;
}

class Reader {
 public:
  explicit Reader(std::string_view command) : in_(command) {}

  std::vector<std::string> run() {
    while (!in_.done()) step();
    end_word();
    return std::move(tokens_);
  }

 private:
  void end_word() {
    if (!word_.empty()) tokens_.push_back(std::move(word_));
    word_.clear();
  }
  void push(std::string_view token) { tokens_.emplace_back(token); }

  // Takes the current word off before a redirection: an all-digit word is a
  // descriptor number (returned, dropped), any other word is pushed.
  std::optional<std::string> take_descriptor() {
    if (all_ascii_digits(word_)) {
      std::string fd = std::move(word_);
      word_.clear();
      return fd;
    }
    end_word();
    return std::nullopt;
  }

  // After an unquoted newline: the bodies of the queued here-documents, in
  // the order they were opened, are skipped.
  void skip_heredoc_bodies() {
    for (const auto& doc : pending_) {
      while (!in_.done()) {
        bool nl = false;
        std::string_view line = in_.take_line(&nl);
        if (ends_body(line, doc)) break;
      }
    }
    pending_.clear();
  }

  void queue_heredoc(bool strip_tabs) {
    while (!in_.done() && (in_.peek() == ' ' || in_.peek() == '\t')) in_.take();
    pending_.push_back({read_heredoc_word(in_), strip_tabs});
  }

  void step() {
    char32_t c = in_.peek();
    if (c == '\n') {
      in_.take();
      end_word();
      push(";");
      skip_heredoc_bodies();
      return;
    }
    if (is_unicode_white_space(c)) {
      in_.take();
      end_word();
      return;
    }
    switch (c) {
      case '\'':
        in_.take();
        single_quoted();
        return;
      case '"':
        in_.take();
        double_quoted();
        return;
      case '\\':
        in_.take();
        if (in_.done()) return;
        if (in_.peek() == '\n') {
          in_.take();
          return;
        }
        word_ += in_.take();
        return;
      case '#':
        if (!word_.empty()) break;
        while (!in_.done() && in_.peek() != '\n') in_.take();
        return;
      case ';':
      case '|':
        in_.take();
        end_word();
        if (in_.peek() == c) {
          in_.take();
          push(c == ';' ? ";;" : "||");
        } else if (c == '|' && in_.peek() == '&') {
          in_.take();
          push("|&");
        } else {
          push(c == ';' ? ";" : "|");
        }
        return;
      case '&':
        if (in_.byte_at(1) == '>') {
          in_.skip_bytes(2);
          end_word();
          if (!skip_redirect_target(in_)) push(FILE_OUTPUT_MARKER);
          return;
        }
        in_.take();
        end_word();
        if (in_.peek() == '&') {
          in_.take();
          push("&&");
        } else {
          push("&");
        }
        return;
      case '(':
        if (!word_.empty()) break;
        in_.take();
        push("(");
        return;
      case ')':
        in_.take();
        end_word();
        push(")");
        return;
      case '>': {
        in_.take();
        std::optional<std::string> fd = take_descriptor();
        bool dup = skip_redirect_target(in_);
        if (!dup && (!fd || *fd == "1")) push(FILE_OUTPUT_MARKER);
        return;
      }
      case '<':
        in_.take();
        if (in_.peek() == '<' && in_.byte_at(1) == '<') {
          in_.skip_bytes(2);
          while (!in_.done() && is_blank_cp(in_.peek())) in_.take();
          read_heredoc_word(in_);
          return;
        }
        if (in_.peek() == '<') {
          in_.take();
          bool strip = false;
          if (in_.peek() == '-') {
            in_.take();
            strip = true;
          }
          take_descriptor();
          queue_heredoc(strip);
          return;
        }
        take_descriptor();
        skip_redirect_target(in_);
        return;
      default:
        break;
    }
    word_ += in_.take();
  }

  void single_quoted() {
    while (!in_.done()) {
      if (in_.peek() == '\'') {
        in_.take();
        return;
      }
      word_ += in_.take();
    }
  }

  void double_quoted() {
    while (!in_.done()) {
      char32_t c = in_.peek();
      if (c == '"') {
        in_.take();
        return;
      }
      if (c == '\\') {
        in_.take();
        if (in_.done()) {
          word_ += '\\';
          return;
        }
        char32_t n = in_.peek();
        if (n == '"' || n == '$' || n == '\\' || n == '`') word_ += in_.take();
        else if (n == '\n') in_.take();
        else word_ += '\\';
        continue;
      }
      if (c == '$' && in_.byte_at(1) == '(') {
        copy_substitution();
        continue;
      }
      word_ += in_.take();
    }
  }

  // Copies "$(" ... ")" into the word unchanged. Quoted strings inside are
  // copied whole; here-documents opened inside have their bodies copied at
  // the substitution's own newlines, delimiter lines included.
  void copy_substitution() {
    word_ += in_.take();  // $
    word_ += in_.take();  // (
    int depth = 1;
    while (!in_.done()) {
      char32_t c = in_.peek();
      if (c == '\'') {
        word_ += in_.take();
        while (!in_.done()) {
          bool close = in_.peek() == '\'';
          word_ += in_.take();
          if (close) break;
        }
        continue;
      }
      if (c == '"') {
        word_ += in_.take();
        while (!in_.done()) {
          char32_t d = in_.peek();
          word_ += in_.take();
          if (d == '\\') {
            if (!in_.done()) word_ += in_.take();
          } else if (d == '"') {
            break;
          }
        }
        continue;
      }
      if (c == '\\') {
        word_ += in_.take();
        if (!in_.done()) word_ += in_.take();
        continue;
      }
      if (c == '<' && in_.byte_at(1) == '<' && in_.byte_at(2) != '<') {
        word_ += in_.take();
        word_ += in_.take();
        bool strip = false;
        if (in_.peek() == '-') {
          word_ += in_.take();
          strip = true;
        }
        std::size_t from = in_.pos();
        while (!in_.done() && (in_.peek() == ' ' || in_.peek() == '\t')) in_.take();
        std::string delimiter = read_heredoc_word(in_);
        word_ += in_.slice(from, in_.pos());
        pending_.push_back({std::move(delimiter), strip});
        continue;
      }
      if (c == '\n') {
        word_ += in_.take();
        copy_heredoc_bodies();
        continue;
      }
      word_ += in_.take();
      if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) return;
    }
  }

  void copy_heredoc_bodies() {
    for (const auto& doc : pending_) {
      while (!in_.done()) {
        bool nl = false;
        std::string_view line = in_.take_line(&nl);
        word_ += line;
        if (nl) word_ += '\n';
        if (ends_body(line, doc)) break;
      }
    }
    pending_.clear();
  }

  Stream in_;
  std::string word_;
  std::vector<std::string> tokens_;
  std::deque<PendingHeredoc> pending_;
};

}  // namespace

std::vector<std::string> parse_shell_words(std::string_view command) { return Reader(command).run(); }

}  // namespace vornask
