/*
 * Finds out what a command landed by comparing a repository before and after it ran.
 * take_before_snapshot records HEAD and the remote-tracking refs, before_records_json turns such
 * records into text, and parse_before_records reads them back through BeforeRecordsReader.
 * read_before_snapshot takes a second snapshot of each repository it accepts, asks pushed_range
 * and then head_range for the landed range, and hands that range to hook_is_clean, which gives a
 * trigger or a skip label.
 */
#include "hook/landing.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/types.hpp"
#include "git/git.hpp"
#include "hook/fingerprint.hpp"
#include "hook/state_files.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

struct Landed {
  // Empty when a push was seen but no base was found; read_before_snapshot then skips the
  // repository without trying head_range.
  std::string range;
  LandingVerb verb = LandingVerb::Commit;
  std::uint32_t other_refs = 0;
};

constexpr std::string_view REMOTES_PREFIX = "refs/remotes/";

bool usable_rev(std::string_view rev) { return validate_rev_arg(rev).has_value(); }

std::optional<std::string> rev_parse(const fs::path& root, const std::string& rev) {
  if (!usable_rev(rev)) return std::nullopt;
  return hook_git_output(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev});
}

std::optional<std::string> last_reflog_subject(const fs::path& root, const std::string& ref) {
  if (!usable_rev(ref)) return std::nullopt;
  return hook_git_output(root, {"reflog", "-1", "--format=%gs", "--end-of-options", ref});
}

// The base of a ref the push created: where it branched from the remote's
// default branch.
std::optional<std::string> new_ref_base(const fs::path& root, const std::string& ref, const std::string& id) {
  if (ref.size() <= 12 || !ref.starts_with(REMOTES_PREFIX)) return std::nullopt;
  // "refs/remotes/origin/topic" gives the remote "origin", whose HEAD, main and master are tried
  // in that order.
  std::string_view rest = std::string_view(ref).substr(REMOTES_PREFIX.size());
  std::string remote(rest.substr(0, rest.find('/')));
  for (std::string_view branch : {"/HEAD", "/main", "/master"}) {
    std::string candidate = std::string(REMOTES_PREFIX) + remote + std::string(branch);
    // The new ref itself is no candidate: its merge base with its own tip is the tip, and the
    // range would be empty.
    if (candidate == ref || !verify_commit(root, candidate)) continue;
    if (!usable_rev(id)) return std::nullopt;
    return hook_git_output(root, {"merge-base", "--end-of-options", candidate, id});
  }
  return std::nullopt;
}

std::optional<Landed> pushed_range(const Before& before, const Before& after) {
  // A repository may hold tens of thousands of remote-tracking refs: each
  // is looked up, not searched for.
  StringMap<std::string_view> was;
  for (const auto& [name, id] : before.remotes) was.try_emplace(name, id);
  std::vector<const std::pair<std::string, std::string>*> pushed;
  for (const auto& ref : after.remotes) {
    if (auto it = was.find(ref.first); it != was.end() && it->second == ref.second) continue;
    std::optional<std::string> subject = last_reflog_subject(after.root, ref.first);
    // Fetches move the same refs, so a changed id is not enough; git writes this subject for a
    // push.
    if (subject && subject->size() >= 14 && subject->starts_with("update by push")) pushed.push_back(&ref);
  }
  if (pushed.empty()) return std::nullopt;
  const auto& [name, id] = *pushed.front();
  Landed out;
  out.verb = LandingVerb::Push;
  // Only the first pushed ref is analysed: three pushed refs give other_refs 2.
  out.other_refs = static_cast<std::uint32_t>(pushed.size() - 1);
  // The ref's own log is asked first: @{1} is where it stood before its latest move, which may be
  // newer than the snapshot when the command moved it twice. Then comes the snapshot's id, and
  // last the branch point for a new ref.
  std::optional<std::string> base = rev_parse(after.root, name + "@{1}");
  if (!base) {
    if (auto it = was.find(name); it != was.end()) base = std::string(it->second);
  }
  if (!base) base = new_ref_base(after.root, name, id);
  if (!base) return Landed{"", LandingVerb::Push, 0};  // a push that yields no range
  out.range = *base + ".." + id;
  return out;
}

// Whether the recorded head is an ancestor of the new one: only then did the
// command add commits on top of what was there.
std::optional<std::string> ancestor_base(const Before& before, const Before& after) {
  if (before.head.empty()) return empty_tree_id(after.root);
  if (!usable_rev(before.head) || !usable_rev(after.head)) return std::nullopt;
  // merge-base --is-ancestor answers by exit status, so a failed run means "no" as well as an
  // error, and both give none.
  auto r = run_git(after.root, {"merge-base", "--is-ancestor", "--end-of-options", before.head, after.head});
  if (!r) return std::nullopt;
  return before.head;
}

std::optional<Landed> head_range(const Before& before, const Before& after) {
  if (after.head.empty() || after.head == before.head) return std::nullopt;
  std::optional<std::string> subject = last_reflog_subject(after.root, "HEAD");
  if (!subject) return std::nullopt;
  // "commit (amend): fix typo" gives "commit (amend)"; without a colon the whole subject is the
  // action.
  std::string action = subject->substr(0, subject->find(':'));
  Landed out;
  std::optional<std::string> base;
  if (action == "commit" || action == "commit (merge)") {
    base = ancestor_base(before, after);
  } else if (action == "revert") {
    out.verb = LandingVerb::Revert;
    base = ancestor_base(before, after);
  } else if (action == "cherry-pick") {
    out.verb = LandingVerb::CherryPick;
    base = ancestor_base(before, after);
  } else if (action.starts_with("merge ")) {
    out.verb = LandingVerb::Merge;
    // A fast-forward that ends at the upstream's commit just caught up with it and landed nothing
    // new.
    if (subject->find("Fast-forward") != std::string::npos && verify_commit(after.root, "@{upstream}") == after.head)
      return std::nullopt;
    base = ancestor_base(before, after);
  } else if (action == "commit (amend)") {
    // An amend replaces the old head, which is then no ancestor of the new one, so the parent is
    // the base; an amended first commit has no parent and falls back to the empty tree.
    base = rev_parse(after.root, "HEAD~1");
    if (!base) base = empty_tree_id(after.root);
  } else if (action == "commit (initial)") {
    base = empty_tree_id(after.root);
  } else {
    // Other moves of HEAD, such as a checkout or a reset, count as landing nothing.
    return std::nullopt;
  }
  if (!base) return std::nullopt;
  out.range = *base + ".." + after.head;
  return out;
}

// Reads the stored form straight into the records, checking its shape as it
// goes: an array of objects that each hold "root" and "head" strings and a
// "remotes" array of two-string arrays, every key once. Nothing else is
// held, so a file full of other JSON costs no more than its bytes, however
// deep or wide it is.
class BeforeRecordsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Before> records;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool string(string_t& value) override {
    // The first string becomes the ref's name, the second its id; a third is refused by the test
    // below.
    if (where_ == Where::Pair && pair_size_ < 2) {
      (pair_size_++ == 0 ? pair_.first : pair_.second) = std::move(value);
      return true;
    }
    if (where_ != Where::Value || (key_ != Key::Root && key_ != Key::Head)) return false;
    if (key_ == Key::Root) records.back().root = std::move(value);
    else records.back().head = std::move(value);
    where_ = Where::Record;
    return true;
  }
  bool start_object(std::size_t) override {
    if (where_ != Where::List) return false;
    records.emplace_back();
    seen_keys_ = 0;
    where_ = Where::Record;
    return true;
  }
  bool key(string_t& name) override {
    if (where_ != Where::Record) return false;
    if (name == "root") key_ = Key::Root;
    else if (name == "head") key_ = Key::Head;
    else if (name == "remotes") key_ = Key::Remotes;
    else return false;
    // Root, Head and Remotes set the bits 1, 2 and 4. A repeated key finds its bit set and is
    // refused; end_object wants the sum 7, so a missing key fails there.
    const unsigned bit = 1u << static_cast<unsigned>(key_);
    if ((seen_keys_ & bit) != 0) return false;
    seen_keys_ |= bit;
    where_ = Where::Value;
    return true;
  }
  bool end_object() override {
    if (where_ != Where::Record || seen_keys_ != 7u) return false;
    where_ = Where::List;
    return true;
  }
  // An array opens the list, the "remotes" value or one pair, depending on where_; anywhere else
  // it is refused, which bounds the depth.
  bool start_array(std::size_t) override {
    switch (where_) {
      case Where::Start: where_ = Where::List; return true;
      case Where::Value:
        if (key_ != Key::Remotes) return false;
        where_ = Where::Remotes;
        return true;
      case Where::Remotes:
        pair_size_ = 0;
        where_ = Where::Pair;
        return true;
      default: return false;
    }
  }
  bool end_array() override {
    switch (where_) {
      case Where::List: where_ = Where::Done; return true;
      case Where::Remotes: where_ = Where::Record; return true;
      case Where::Pair:
        if (pair_size_ != 2) return false;
        records.back().remotes.push_back(std::move(pair_));
        pair_ = {};
        where_ = Where::Remotes;
        return true;
      default: return false;
    }
  }
  bool done() const { return where_ == Where::Done; }

 private:
  enum class Where : std::uint8_t { Start, List, Record, Value, Remotes, Pair, Done };
  enum class Key : std::uint8_t { Root, Head, Remotes };
  Where where_ = Where::Start;
  Key key_ = Key::Root;
  unsigned seen_keys_ = 0;
  std::pair<std::string, std::string> pair_;
  std::size_t pair_size_ = 0;
};

}  // namespace

bool hook_out_of_time() {
  // Without a governor there is no limit. Cancellation counts as running out, and so does reaching
  // the deadline exactly.
  GovernorHandle g = current_governor();
  if (!g) return false;
  if (g->cancelled()) return true;
  const auto deadline = g->deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

std::optional<Before> take_before_snapshot(const fs::path& root) {
  Before b;
  b.root = root;
  // rev-parse fails in a repository without commits, and head then stays empty; any other kind of
  // error leaves the state unknown, so no snapshot is given.
  auto head = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (head) {
    b.head = std::string(trim_unicode_white_space(*head));
  } else if (head.error().kind() != GitError::Kind::CommandFailed) {
    return std::nullopt;
  }
  // A symbolic ref such as origin/HEAD prints an empty line, which the loop drops for want of a
  // space; it would only repeat another ref's move. Ref names hold no space, so the first one ends
  // the name.
  std::optional<std::string> refs = hook_git_output(
      root, {"for-each-ref", "--format=%(if)%(symref)%(then)%(else)%(refname) %(objectname)%(end)", "refs/remotes"});
  if (refs) {
    for (std::string_view line : split_at_char(*refs, '\n')) {
      std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      b.remotes.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
    }
  }
  return b;
}

std::optional<std::string> before_records_json(const std::vector<Before>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Before& b : records) {
    // JSON text is UTF-8. A root with replaced bytes would name another path, so no text is made
    // at all, while bad bytes in the other fields are replaced by dump.
    if (!is_valid_utf8(b.root.native())) return std::nullopt;
    nlohmann::ordered_json remotes = nlohmann::ordered_json::array();
    for (const auto& [name, id] : b.remotes) remotes.push_back({name, id});
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["root"] = b.root.native();
    obj["head"] = b.head;
    obj["remotes"] = std::move(remotes);
    out.push_back(std::move(obj));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<Before>> parse_before_records(std::string_view text) {
  BeforeRecordsReader reader;
  // The last argument makes the parse strict: text after the closing bracket is refused.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true) || !reader.done())
    return std::nullopt;
  return std::move(reader.records);
}

LandedAnalysis read_before_snapshot(std::string_view command, const std::vector<fs::path>& roots,
                                    HookLogRecord& log) {
  std::string name = before_marker_name(command, log.session_id);
  std::optional<std::string> text = read_state_file(name, STATE_BEFORE_MAX_AGE_SECS, STATE_BEFORE_MAX_BYTES);
  if (!text) return SkipLabel::NoRecord;
  std::optional<std::vector<Before>> records = parse_before_records(*text);
  text.reset();
  if (!records) return SkipLabel::NoRecord;
  // Removed before git runs, so the record serves one event; one that does not parse is left in
  // place.
  remove_state_file(name);
  // A record is only taken for a repository this command reaches from the
  // event's directory, once: git runs in the root it names, so a root that
  // came from anywhere else would run another repository's hooks and
  // configured commands.
  std::set<fs::path> reachable(roots.begin(), roots.end());
  std::set<fs::path> taken;
  bool ignored = false;
  std::vector<HookTrigger> triggers;
  std::optional<SkipLabel> clean;
  for (const Before& before : *records) {
    if (!reachable.contains(before.root)) {
      ignored = true;
      continue;
    }
    if (!taken.insert(before.root).second) continue;
    // Triggers already found are kept when time runs out; Timeout is answered only when there are
    // none.
    if (hook_out_of_time()) {
      if (!triggers.empty()) break;
      return SkipLabel::Timeout;
    }
    std::optional<Before> after = take_before_snapshot(before.root);
    if (!after) continue;
    // A head that is not the id of a commit of the repository says nothing
    // about what came after it; taken for "no commit yet" it would make the
    // whole history the landed change.
    if (!before.head.empty() && before.head != after->head && verify_commit(before.root, before.head) != before.head) {
      ignored = true;
      continue;
    }
    // A push is asked for first: after a commit and push in one command its range starts at the
    // remote's old tip and may hold more than the new commit.
    std::optional<Landed> landed = pushed_range(before, *after);
    if (!landed) landed = head_range(before, *after);
    if (!landed || landed->range.empty()) continue;
    // The log names the first repository that landed something.
    HookLogRecord own = log;
    own.trigger = landing_verb_text(landed->verb);
    own.detail = utf8_lossy(before.root.native());
    TriggerAnalysis analysis = hook_is_clean(before.root, std::move(landed->range),
                                             LandedInvocation{landed->verb, landed->other_refs}, own);
    // Must stand before the two lines below: they fill triggers or clean, after which the test
    // would never hold.
    if (triggers.empty() && !clean) log = own;
    if (auto* trigger = std::get_if<HookTrigger>(&analysis)) triggers.push_back(std::move(*trigger));
    else if (!clean) clean = std::get<SkipLabel>(analysis);
  }
  // Triggers win over a clean result, and that over an ignored record; NothingLanded is left when
  // no repository gave any of these.
  if (!triggers.empty()) return triggers;
  if (clean) return *clean;
  return ignored ? SkipLabel::IgnoredRecord : SkipLabel::NothingLanded;
}

}  // namespace vornask
