// The project index: per-file facts, the declaration index from one git grep,
// type resolution in a file, subtypes and inherited members.
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "bindings/repo_text.hpp"

namespace vornask {

namespace {

const KotlinTypeHeritage* heritage_of(const KotlinFileFacts& facts, std::string_view name) {
  for (const auto& h : facts.type_supertypes)
    if (h.name == name) return &h;
  return nullptr;
}

bool word_char(char32_t c) { return c == '_' || c == '`' || is_unicode_alphanumeric(c); }

// The facts found for each snapshot blob read so far, by blob id. A run
// over a snapshot asks for the facts of every Kotlin file it analyses, and
// each ask read the file again and hashed its text to find the facts the
// parse had kept; the blob id the tree lists names the same bytes without
// a read. The facts stay the text cache's: an entry whose facts that cache
// has let go is read again.
class BlobFacts {
 public:
  std::shared_ptr<const KotlinFileFacts> find(const std::string& blob) {
    std::lock_guard lock(mutex_);
    auto it = facts_.find(blob);
    return it == facts_.end() ? nullptr : it->second.lock();
  }
  void keep(const std::string& blob, const std::shared_ptr<const KotlinFileFacts>& facts) {
    std::lock_guard lock(mutex_);
    if (facts_.size() >= kCapacity) facts_.clear();
    facts_.insert_or_assign(blob, facts);
  }

 private:
  static constexpr std::size_t kCapacity = std::size_t{1} << 16;
  std::mutex mutex_;
  StringMap<std::weak_ptr<const KotlinFileFacts>> facts_;
};

BlobFacts& blob_facts() {
  static BlobFacts facts;
  return facts;
}

}  // namespace

KotlinBindings::KotlinBindings(std::filesystem::path root, SnapshotHandle source)
    : root_(std::move(root)), source_(std::move(source)) {}

KotlinBindings::~KotlinBindings() = default;

bool kotlin_starts_uppercase(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  char32_t c = code_point_at(name, i);
  return (c >= 'A' && c <= 'Z') || is_unicode_uppercase(c);
}

std::shared_ptr<const KotlinFileFacts> KotlinBindings::file_facts(std::string_view path) {
  if (auto it = file_facts_memo_.find(path); it != file_facts_memo_.end()) return it->second;
  auto read = [&]() -> std::shared_ptr<const KotlinFileFacts> {
    // A file that is not UTF-8 is refused rather than decoded lossily: its
    // byte offsets would no longer match the text the other stages read.
    const std::optional<std::string> blob = repo_blob_id(source_, root_, path);
    if (blob)
      if (auto known = blob_facts().find(*blob)) return known;
    auto text = read_repo_text(source_, root_, path);
    if (!text) return nullptr;
    auto facts = kotlin_facts_cached(*text);
    if (blob && facts) blob_facts().keep(*blob, facts);
    return facts;
  };
  std::shared_ptr<const KotlinFileFacts> facts = facts_pool_ ? facts_pool_->get(path, read) : read();
  file_facts_memo_.insert_or_assign(std::string(path), facts);
  return facts;
}

bool KotlinBindings::own_facts(std::string_view path, const KotlinFileFacts& facts) const {
  // Asked by every memo for the path it was asked last, over and over; what
  // the memo holds for a path never changes once it is there.
  if (own_path_facts_ && path == own_path_) return own_path_facts_ == &facts;
  auto it = file_facts_memo_.find(path);
  if (it == file_facts_memo_.end()) return false;
  own_path_.assign(path);
  own_path_facts_ = it->second.get();
  return own_path_facts_ == &facts;
}

bool KotlinBindings::file_names_any_of(std::string_view path, const KotlinFileFacts& facts,
                                       const std::vector<std::string_view>& names) {
  auto mentions = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (!own_facts(path, facts)) {
    return std::any_of(facts.references.begin(), facts.references.end(),
                       [&](const KotlinReference& s) { return mentions(s.name); }) ||
           std::any_of(facts.imports.begin(), facts.imports.end(),
                       [&](const KotlinImport& imp) { return mentions(after_last(imp.path, ".")); });
  }
  // Asked for every use whose receiver is not typed, against the file's
  // whole list of references: the order of the names by rank answers by a
  // binary search, with no set to build for each file.
  const KotlinNameRanks ranks(facts);
  if (std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ranks.find(n).has_value(); }))
    return true;
  // The imports' last segments, a few names a file, are made a set once.
  auto [segments, fresh] = mentioned_names_memo_.try_emplace(&facts);
  if (fresh)
    for (const auto& imp : facts.imports) segments->second.emplace(after_last(imp.path, "."));
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return segments->second.contains(n); });
}

bool KotlinBindings::imports_name(std::string_view path, const KotlinFileFacts& facts, std::string_view name) {
  auto local_name = [](const KotlinImport& imp) {
    return imp.alias ? std::string_view(*imp.alias) : after_last(imp.path, ".");
  };
  if (!own_facts(path, facts))
    return std::any_of(facts.imports.begin(), facts.imports.end(),
                       [&](const KotlinImport& imp) { return !imp.is_wildcard && local_name(imp) == name; });
  // Asked for nearly every use a member is checked against: the file's
  // imports are read into a set once.
  auto [it, fresh] = imported_names_memo_.try_emplace(&facts);
  if (fresh)
    for (const auto& imp : facts.imports)
      if (!imp.is_wildcard) it->second.emplace(local_name(imp));
  return it->second.contains(name);
}

std::optional<LocatedKotlinDeclaration> KotlinBindings::declaration_at(std::string_view path, std::string_view name,
                                                                       std::uint32_t line) {
  auto facts = file_facts(path);
  if (!facts) return std::nullopt;
  const KotlinDeclaration* d = innermost_declaration_at(facts->declarations, name, line);
  if (!d) return std::nullopt;
  return LocatedKotlinDeclaration{*d, std::string(path), facts->package};
}

std::vector<std::string> kotlin_declared_names_in_line(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t at = i;
    char32_t c = code_point_at(line, i);
    if (word_char(c)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  std::vector<std::string> names;
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    std::string_view k = words[w];
    if (k != "class" && k != "object" && k != "interface" && k != "typealias") continue;
    std::string_view name = words[w + 1];
    while (!name.empty() && name.front() == '`') name.remove_prefix(1);
    while (!name.empty() && name.back() == '`') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

GitResult<GrepResult> grep_kotlin_declaration_lines(const std::filesystem::path& root, const SnapshotHandle& source) {
  // The backtick lets a quoted declaration name (class `Weird`) match too.
  std::vector<std::string> args = {"grep", "-n", "-z", "-I", "-E", "-e",
                                   "(class|interface|object|typealias)[[:space:]]+[A-Za-z_`]"};
  std::optional<std::string> tree;
  if (source) {
    tree = source->revision();
    args.push_back(*tree);
  }
  args.insert(args.end(), {"--", "*.kt", "*.kts"});
  return git_grep(root, args, tree);
}

StringMap<std::vector<std::string>> kotlin_declaration_index(const SnapshotHandle& source,
                                                             const GitResult<GrepResult>& found) {
  StringMap<std::vector<std::string>> index;
  if (!found) {
    // Without the index no type outside a caller's own file resolves, so
    // callers would vanish silently: the run's limits say why instead.
    record_git_failure(source, found.error());
  } else {
    for (const auto& m : found->matches) {
      for (auto& name : kotlin_declared_names_in_line(m.text)) {
        auto& paths = index[name];
        if ((paths.empty() || paths.back() != m.path) && paths.size() < KOTLIN_INDEX_PATHS_PER_NAME)
          paths.push_back(m.path);
      }
    }
  }
  // A built index is never empty, so it is never searched for twice.
  index.try_emplace(std::string{});
  return index;
}

StringMap<std::vector<std::string>> grep_kotlin_declarations(KotlinBindings& bindings) {
  return kotlin_declaration_index(bindings.source(), grep_kotlin_declaration_lines(bindings.root(), bindings.source()));
}

void KotlinBindings::build_declaration_index() {
  if (index_) return;
  // A shared index is read where it lies: each of the bindings working side
  // by side would otherwise copy all of it.
  index_ = shared_index_ ? &shared_index_() : &(declaration_index_ = grep_kotlin_declarations(*this));
}

const StringMap<std::vector<std::string>>& KotlinBindings::declaration_index() {
  build_declaration_index();
  return *index_;
}

std::optional<KotlinTypeRef> KotlinBindings::resolve_type_in_file(std::string_view path, const KotlinFileFacts& facts,
                                                                  std::string_view name) {
  // The answer for a file's own facts depends on the path and the name
  // alone, and the same types are asked for over and over: it is kept.
  // Facts of another revision are not the file's own and are not kept.
  if (!own_facts(path, facts)) return find_type_in_file(path, facts, name);
  // The key is built in a buffer kept from call to call: most lookups hit,
  // and a fresh string each time was an allocation each time.
  std::string& key = type_in_file_key_;
  key.assign(path);
  key += '\0';
  key.append(name);
  if (auto it = type_in_file_memo_.find(key); it != type_in_file_memo_.end()) return it->second;
  std::optional<KotlinTypeRef> found = find_type_in_file(path, facts, name);
  // find_type_in_file may have come back here and used the buffer.
  key.assign(path);
  key += '\0';
  key.append(name);
  type_in_file_memo_.emplace(key, found);
  return found;
}

std::optional<KotlinTypeRef> KotlinBindings::find_type_in_file(std::string_view path, const KotlinFileFacts& facts,
                                                               std::string_view name) {
  // Own declarations first, the least nested of a name winning.
  const KotlinDeclaration* own = nullptr;
  for (const auto& d : facts.declarations)
    if (is_kotlin_type_decl_keyword(d.kind) && d.name == name && (!own || d.enclosing_types.size() < own->enclosing_types.size()))
      own = &d;
  if (own) return KotlinTypeRef{std::string(path), own->name, own->enclosing_types};

  const KotlinImport* imported = nullptr;
  for (const auto& imp : facts.imports) {
    if (imp.is_wildcard) continue;
    std::string_view local = imp.alias ? std::string_view(*imp.alias) : std::string_view(imp.path);
    if (!imp.alias)
      if (auto dot = local.rfind('.'); dot != std::string_view::npos) local = local.substr(dot + 1);
    if (local == name) {
      imported = &imp;
      break;
    }
  }
  std::string looked_up(name);
  std::string wanted_package;
  std::vector<std::string> wanted_enclosing;
  if (imported) {
    auto segments = split_at_char(imported->path, '.');
    std::size_t type_start = segments.size() - 1;
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (kotlin_starts_uppercase(segments[i])) {
        type_start = i;
        break;
      }
    for (std::size_t i = 0; i < type_start; ++i) {
      if (i) wanted_package += '.';
      wanted_package += segments[i];
    }
    for (std::size_t i = type_start; i + 1 < segments.size(); ++i) wanted_enclosing.emplace_back(segments[i]);
    looked_up = std::string(segments.back());
  }

  build_declaration_index();
  static const std::vector<std::string> kNone;
  auto found = index_->find(looked_up);
  const std::vector<std::string>& candidates = found == index_->end() ? kNone : found->second;

  if (imported) return find_type_in_candidates(candidates, wanted_package, looked_up, wanted_enclosing);
  if (auto hit = find_type_in_candidates(candidates, facts.package.value_or(""), looked_up, {})) return hit;
  for (const auto& imp : facts.imports)
    if (imp.is_wildcard)
      if (auto hit = find_type_in_candidates(candidates, imp.path, looked_up, {})) return hit;
  return std::nullopt;
}

std::optional<KotlinTypeRef> KotlinBindings::find_type_in_candidates(const std::vector<std::string>& candidates,
                                                                     std::string_view package, std::string_view name,
                                                                     const std::vector<std::string>& enclosing_types) {
  for (const auto& path : candidates) {
    auto facts = file_facts(path);
    if (!facts || facts->package.value_or("") != package) continue;
    for (const auto& d : facts->declarations)
      if (is_kotlin_type_decl_keyword(d.kind) && d.name == name && d.enclosing_types == enclosing_types)
        return KotlinTypeRef{path, d.name, d.enclosing_types};
  }
  return std::nullopt;
}

bool KotlinBindings::is_subtype_of(const KotlinTypeRef& type, const KotlinTypeRef& target, unsigned depth) {
  if (depth >= KOTLIN_SUPERTYPE_DEPTH || type.path.empty()) return false;
  auto facts = file_facts(type.path);
  if (!facts) return false;
  const KotlinTypeHeritage* h = heritage_of(*facts, type.name);
  if (!h) return false;
  for (const auto& super : h->supertypes) {
    auto resolved = resolve_type_in_file(type.path, *facts, super);
    if (!resolved) {
      if (target.path.empty() && target.name == super) return true;
      continue;
    }
    if (*resolved == target || is_subtype_of(*resolved, target, depth + 1)) return true;
  }
  return false;
}

std::optional<KotlinMember> KotlinBindings::find_member(const KotlinTypeRef& type, std::string_view member,
                                                        unsigned depth) {
  if (depth >= KOTLIN_SUPERTYPE_DEPTH || type.path.empty()) return std::nullopt;
  auto facts = file_facts(type.path);
  if (!facts) return std::nullopt;
  std::vector<std::string> scope = type.enclosing_types;
  scope.push_back(type.name);
  for (const auto& d : facts->declarations)
    if (d.name == member && d.enclosing_types == scope && !is_kotlin_type_decl_keyword(d.kind)) return KotlinMember{type.path, d};
  const KotlinTypeHeritage* h = heritage_of(*facts, type.name);
  if (!h) return std::nullopt;
  for (const auto& super : h->supertypes)
    if (auto resolved = resolve_type_in_file(type.path, *facts, super))
      if (auto found = find_member(*resolved, member, depth + 1)) return found;
  return std::nullopt;
}

std::optional<KotlinTypeRef> declaring_type_ref(const LocatedKotlinDeclaration& declaration) {
  const auto& enclosing = declaration.declaration.enclosing_types;
  if (enclosing.empty()) return std::nullopt;
  return KotlinTypeRef{declaration.path, enclosing.back(),
                       std::vector<std::string>(enclosing.begin(), enclosing.end() - 1)};
}

}  // namespace vornask
