// Java, Kotlin and Scala fragments linked by imports, inheritance, type and
// annotation references, shared packages and member uses (Kotlin calls bound
// through the Kotlin model); and the JVM files a change to them names.
#include "edges/builders.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/int_table.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"
#include "git/source.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

namespace {

using Ids = std::vector<std::uint32_t>;

// More declaring files than this and a name is too common to mean one thing.
constexpr std::size_t kMaxDeclaringFiles = 8;
constexpr std::size_t kJvmCheckpointInterval = 64;
constexpr std::uint32_t kJvmNone = UINT32_MAX;


std::uint64_t jvm_pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// What the edge pass learns about how files know each other, by file and
// package number; member uses across files count only between files related
// this way.
struct JvmFileRelations {
  std::vector<std::uint32_t> file_package;           // by file; kJvmNone without one
  std::unordered_set<std::uint64_t> import_files;     // (from, to)
  std::unordered_set<std::uint64_t> referenced_files;  // (from, to)
  std::unordered_set<std::uint64_t> wildcard_packages;  // (from, package)
  std::unordered_set<std::uint64_t> inheritance_file_pairs;

  bool related(std::uint32_t from, std::uint32_t target) const {
    const std::uint64_t key = jvm_pair_key(from, target);
    if (import_files.contains(key) || referenced_files.contains(key)) return true;
    if (const std::uint32_t pkg = file_package[target];
        pkg != kJvmNone && wildcard_packages.contains(jvm_pair_key(from, pkg)))
      return true;
    return inheritance_file_pairs.contains(key);
  }
};

bool is_member_fragment(const Fragment& f) {
  return (f.kind == FragmentKind::Function || f.kind == FragmentKind::Property) && f.symbol.has_value();
}

bool is_type_like(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

// Kinds a Kotlin call may name: every kind of definition but a variable.
bool is_kotlin_callee_kind(FragmentKind k) {
  return static_cast<std::uint8_t>(k) < static_cast<std::uint8_t>(FragmentKind::Section) &&
         k != FragmentKind::Variable;
}


// Leading white-space bytes of the first line that holds code (not blank,
// not an annotation); 0 when there is none.
std::size_t first_code_line_indent(std::string_view text) {
  for (std::string_view line : split_at_char(text, '\n')) {
    std::size_t n = 0;
    while (n < line.size() && is_ascii_space(line[n])) ++n;
    if (n == line.size() || line[n] == '@') continue;
    return n;
  }
  return 0;
}

bool starts_uppercase(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  char32_t c = code_point_at(s, i);
  return (c >= 'A' && c <= 'Z') || is_unicode_uppercase(c);
}

bool contains_lines(const Fragment& outer, const Fragment& inner) {
  return outer.id.start_line() <= inner.id.start_line() && outer.id.end_line() >= inner.id.end_line();
}

// One thread's Kotlin call binding: its bindings over the shared declaration
// index and what it has worked out, so the fragments around one use (a class
// and its functions) or naming one callee do not work it out again. What is
// kept of a file lasts until the thread turns to another file. The binding
// loop compares and looks up the ranks the facts give the file's reference
// names, so a sort of ranks is a sort of names.
struct JvmCallBinder {
  std::unique_ptr<KotlinBindings> bindings;
  const KotlinFileFacts* file = nullptr;  // whose facts the members below are of
  KotlinNameRanks ranks;                    // of the file's reference names
  Ids site_begin;                           // by rank: where its references begin in `sites`
  Ids sites;                                // the references, by name, in order
  std::vector<const Ids*> callees_of_name;  // by rank: the callees of the name, or null
  // (use, callee): whether it resolves to it, 1 or 0, or -1 while it is worked out. No key is
  // all ones: a callee is a fragment number.
  IntTable<std::uint64_t, std::int8_t> site_binds;
  std::unordered_map<std::uint32_t, Ids> names;  // by callee: the ranks of the names it goes by here

  // The first call for a file forgets the last file.
  void turn_to(const KotlinFileFacts& facts, const StringMap<const Ids*>& callees) {
    if (file == &facts) return;
    site_binds.clear();
    names.clear();
    ranks.rank(facts);
    const std::vector<std::uint32_t>& site_name = ranks.of_reference();
    const std::vector<std::uint32_t>& name_first = ranks.first_reference();
    const auto count = static_cast<std::uint32_t>(name_first.size());
    site_begin.assign(count + 1, 0);
    for (std::uint32_t k : site_name) ++site_begin[k + 1];
    for (std::uint32_t k = 0; k < count; ++k) site_begin[k + 1] += site_begin[k];
    sites.resize(site_name.size());
    {
      Ids next(site_begin.begin(), site_begin.end() - 1);
      for (std::uint32_t s = 0; s < site_name.size(); ++s) sites[next[site_name[s]]++] = s;
    }
    callees_of_name.assign(count, nullptr);
    for (std::uint32_t k = 0; k < count; ++k)
      if (auto c = callees.find(std::string_view(facts.references[name_first[k]].name)); c != callees.end())
        callees_of_name[k] = c->second;
    file = &facts;
  }

  std::span<const std::uint32_t> sites_of_name(std::uint32_t k) const {
    return std::span<const std::uint32_t>(sites).subspan(site_begin[k], site_begin[k + 1] - site_begin[k]);
  }

  // The ranks of the names a callee goes by in the file, through its
  // imports; a name no reference of the file has is left out.
  const Ids& call_names(std::uint32_t g, const LocatedKotlinDeclaration& target) {
    auto [it, fresh] = names.try_emplace(g);
    if (fresh)
      for (const std::string& n : kotlin_call_names(file->imports, target))
        if (auto k = ranks.find(n)) it->second.push_back(*k);
    return it->second;
  }
};

// What one fragment imports, extends and names, read from its text alone.
struct JvmScan {
  std::vector<jvm::ScalaImport> scala_imports;
  StringSet imports;
  Ids supertypes, references, annotations;  // type numbers, each once
};

class Build {
 public:
  Build(std::vector<const Fragment*> jvms, std::span<const Fragment> fragments, std::string_view root)
      : jvms_(std::move(jvms)),
        root_(root),
        import_w_(edge_kind_weights(edge_kind::JVM_IMPORT).forward),
        inherit_w_(edge_kind_weights(edge_kind::JVM_INHERITANCE).forward),
        type_w_(edge_kind_weights(edge_kind::JVM_TYPE).forward),
        member_w_(edge_kind_weights(edge_kind::JVM_MEMBER).forward),
        package_w_(edge_kind_weights(edge_kind::JVM_SAME_PACKAGE).forward),
        annotation_w_(edge_kind_weights(edge_kind::JVM_ANNOTATION).forward),
        rf_(edge_kind_weights(edge_kind::JVM_IMPORT).reverse_factor),
        edges_(fragments),
        files_(number_fragment_files(jvms_)) {}

  EdgeMap run() {
    file_language_.resize(files_.size());
    for (std::uint32_t k = 0; k < files_.size(); ++k) file_language_[k] = jvm::language_of(*files_.paths[k]);
    source_ = source_text();
    // The declaration grep Kotlin call binding needs waits for a git child:
    // it runs aside from now on, while the passes below read the fragments.
    bool kotlin_callee = false;
    for (std::uint32_t i = 0; i < jvms_.size() && !kotlin_callee; ++i)
      kotlin_callee = kotlin(i) && jvms_[i]->symbol && is_kotlin_callee_kind(jvms_[i]->kind);
    if (!root_.empty() && kotlin_callee)
      declaration_grep_.emplace(
          [root = std::filesystem::path(root_), source = source_] { return grep_kotlin_declaration_lines(root, source); });
    const auto n = static_cast<std::uint32_t>(jvms_.size());
    number_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) number_[i] = edges_.number(*jvms_[i]);
    std::vector<std::optional<std::string>> packages(n);
    std::vector<StringSet> declared(n);
    if (!parallel(n, [&](std::uint32_t i) {
          packages[i] = jvm::package_name(text(i), language(i));
          declared[i] = jvm::type_declarations(text(i), language(i));
        }))
      return std::move(edges_);
    // A file's package is that of its first fragment that names one.
    rel_.file_package.assign(files_.size(), kJvmNone);
    packages_.assign(n, kJvmNone);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!packages[i]) continue;
      auto [it, fresh] = package_number_.try_emplace(*packages[i], static_cast<std::uint32_t>(package_fragments_.size()));
      if (fresh) package_fragments_.emplace_back();
      packages_[i] = it->second;
      if (rel_.file_package[file(i)] == kJvmNone) rel_.file_package[file(i)] = it->second;
    }
    std::vector<const std::string*> package_names(package_number_.size());
    for (const auto& [name, k] : package_number_) package_names[k] = &name;
    path_types_.resize(files_.size());
    for (std::uint32_t i = 0; i < n; ++i) {
      if (packages_[i] != kJvmNone) package_fragments_[packages_[i]].push_back(i);
      for (const std::string& t : declared[i]) {
        auto [it, fresh] = type_number_.try_emplace(t, static_cast<std::uint32_t>(type_fragments_.size()));
        if (fresh) {
          type_fragments_.emplace_back();
          type_files_.emplace_back();
        }
        const std::uint32_t k = it->second;
        Ids& type_files = type_files_[k];
        if (type_files.size() <= kMaxDeclaringFiles && std::find(type_files.begin(), type_files.end(), file(i)) == type_files.end())
          type_files.push_back(file(i));
        type_fragments_[k].push_back(i);
        if (const std::uint32_t p = rel_.file_package[file(i)]; p != kJvmNone)
          qualified_fragments_[*package_names[p] + "." + t].push_back(i);
      }
      if (is_type_like(jvms_[i]->kind)) path_types_[file(i)].push_back(i);
      index_member(i);
    }
    declared.clear();
    type_builtin_.assign(type_fragments_.size(), 0);
    for (const auto& [name, k] : type_number_) type_builtin_[k] = jvm::java_builtin_types().contains(name);
    index_short_members();
    fill_type_filter();

    // The link pass reads each fragment's imports and names, scanned apart.
    std::vector<JvmScan> scans(n);
    if (!parallel(n, [&](std::uint32_t i) { scan(i, scans[i]); })) return std::move(edges_);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!go_on()) return std::move(edges_);
      const JvmScan& sc = scans[i];
      link_imports(i, sc);
      link_supertypes(i, sc.supertypes);
      for (std::uint32_t k : sc.references) link_to_definitions(i, k, false, type_w_);
      for (std::uint32_t k : sc.annotations) link_to_definitions(i, k, false, annotation_w_);
      if (packages_[i] != kJvmNone) link_all(i, package_fragments_[packages_[i]], package_w_);
    }
    scans.clear();
    kotlin_call_edges();
    // Member uses only read what the passes above built, so they run in
    // chunks on the pool, polled as the one loop would be.
    if (!stopped_) {
      stopped_ = !sharded_edge_steps(edges_, checkpoint_, step_, n,
                                     [&](std::size_t begin, std::size_t end, EdgeMap& out) {
                                       for (std::size_t i = begin; i < end; ++i)
                                         if (!kotlin(static_cast<std::uint32_t>(i)))
                                           member_edges(static_cast<std::uint32_t>(i), out);
                                       return true;
                                     });
      step_ += n;
    }
    return std::move(edges_);
  }

 private:
  const std::string& path(std::uint32_t i) const { return jvms_[i]->id.path(); }
  const std::string& text(std::uint32_t i) const { return *jvms_[i]->content; }
  std::uint32_t file(std::uint32_t i) const { return files_.file_of[i]; }
  jvm::Language language(std::uint32_t i) const { return file_language_[file(i)]; }
  bool kotlin(std::uint32_t i) const { return language(i) == jvm::Language::Kotlin; }

  // False when the run stopped before every fragment was read.
  template <class Body>
  [[nodiscard]] static bool parallel(std::uint32_t n, const Body& body) {
    return sharded_for_each(n, 16, [&](std::size_t i) { body(static_cast<std::uint32_t>(i)); });
  }

  std::uint32_t type_of(std::string_view name) const {
    auto it = type_number_.find(name);
    return it == type_number_.end() ? kJvmNone : it->second;
  }

  // A word's place in the filter of declared type names: its length and the
  // low bits of its second and last bytes, which tell most words apart.
  static std::uint32_t type_filter_slot(std::string_view w) {
    const auto second = static_cast<unsigned char>(w.size() > 1 ? w[1] : 0);
    const auto last = static_cast<unsigned char>(w.back());
    return (static_cast<std::uint32_t>(std::min<std::size_t>(w.size(), 63)) << 10) | ((second & 31u) << 5) |
           (last & 31u);
  }
  void fill_type_filter() {
    type_filter_.assign((1u << 16) / 64, 0);
    for (const auto& [name, k] : type_number_)
      if (!name.empty()) type_filter_[type_filter_slot(name) >> 6] |= std::uint64_t{1} << (type_filter_slot(name) & 63);
  }
  // type_of for the words of a text: most capitalised words name no type
  // declared here, and the filter turns them away before they are hashed.
  std::uint32_t word_type(std::string_view w) const {
    if (w.empty()) return type_of(w);
    const std::uint32_t slot = type_filter_slot(w);
    if (!(type_filter_[slot >> 6] >> (slot & 63) & 1)) return kJvmNone;
    return type_of(w);
  }

  void scan(std::uint32_t i, JvmScan& out) const {
    const jvm::Language lang = language(i);
    if (lang == jvm::Language::Scala)
      out.scala_imports = jvm::scala_imports(text(i));
    else
      out.imports = jvm::imports(text(i), lang);
    // Names are taken to type numbers as they are met; each list is then a
    // set of numbers, in no order the links depend on.
    auto add_type = [&](std::string_view name, Ids& to) {
      if (const std::uint32_t k = word_type(name); k != kJvmNone) to.push_back(k);
    };
    auto supertype_words = [&](const Regex& re) {
      re.for_each(text(i), [&](const RegexCaptures& c) {
        for_each_capitalised_word(c.str(1), LoneCapital::Kept,
                                  [&](std::string_view w) { add_type(w, out.supertypes); });
        return true;
      });
    };
    // A pattern runs only over a fragment that holds one of its words.
    auto holds_any = [&](std::initializer_list<std::string_view> words) {
      return jvm::holds_any_word(text(i), std::span<const std::string_view>(words.begin(), words.size()));
    };
    if (lang == jvm::Language::Kotlin) {
      if (holds_any({"class", "interface", "object"})) supertype_words(jvm::kotlin_supertypes_re());
    } else if (lang == jvm::Language::Java) {
      if (holds_any({"extends", "implements"})) supertype_words(jvm::java_supertypes_re());
    } else if (auto facts = jvm::scala_facts(text(i))) {
      for (const std::string& s : facts->supertypes) add_type(s, out.supertypes);
    } else {
      jvm::scala_supertypes_re().for_each(text(i), [&](const RegexCaptures& c) {
        add_type(c.str(1), out.supertypes);
        return true;
      });
    }
    for_each_capitalised_word(text(i), LoneCapital::Kept, [&](std::string_view w) {
      if (const std::uint32_t k = word_type(w); k != kJvmNone && !type_builtin_[k]) out.references.push_back(k);
    });
    if (text(i).find('@') != std::string_view::npos)
      jvm::annotation_re().for_each(text(i), [&](const RegexCaptures& c) {
        add_type(c.str(1), out.annotations);
        return true;
      });
    for (Ids* list : {&out.supertypes, &out.references, &out.annotations}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }

  void link(EdgeMap& out, std::uint32_t from, std::uint32_t to, double w) const {
    add_weighted_edge_numbers(out, number_[from], number_[to], w, rf_);
  }
  void link(std::uint32_t from, std::uint32_t to, double w) { link(edges_, from, to, w); }
  void link_all(std::uint32_t from, const Ids& targets, double w) {
    for (std::uint32_t t : targets) {
      if (!go_on()) return;
      if (t != from) link(from, t, w);
    }
  }
  // The governor poll, counted in fragments and same-package links; once it
  // says stop, every later step stops too.
  bool go_on() {
    if (!stopped_) stopped_ = !checkpoint_.go_on(step_++, edges_);
    return !stopped_;
  }

  bool too_many_files(std::uint32_t type) const { return type_files_[type].size() > kMaxDeclaringFiles; }

  void link_to_definitions(std::uint32_t from, std::uint32_t type, bool import, double w) {
    if (type == kJvmNone || too_many_files(type)) return;
    auto& files = import ? rel_.import_files : rel_.referenced_files;
    for (std::uint32_t t : type_fragments_[type]) {
      if (t == from) continue;
      link(from, t, w);
      files.insert(jvm_pair_key(file(from), file(t)));
    }
  }

  // An explicit import of a declared qualified name: exactly its fragments.
  bool link_qualified(std::uint32_t from, const std::string& qualified) {
    auto it = qualified_fragments_.find(qualified);
    if (it == qualified_fragments_.end()) return false;
    for (std::uint32_t t : it->second) {
      if (t == from) continue;
      link(from, t, import_w_);
      rel_.import_files.insert(jvm_pair_key(file(from), file(t)));
    }
    return true;
  }

  void link_package_import(std::uint32_t from, std::string_view package) {
    auto it = package_number_.find(package);
    // A package no fragment declares relates no file and links nothing.
    if (it == package_number_.end()) return;
    rel_.wildcard_packages.insert(jvm_pair_key(file(from), it->second));
    link_all(from, package_fragments_[it->second], import_w_);
  }

  void link_imports(std::uint32_t i, const JvmScan& sc) {
    if (language(i) == jvm::Language::Scala) {
      for (const jvm::ScalaImport& imp : sc.scala_imports) {
        for (const std::string& name : imp.names)
          if (imp.base.empty() || !link_qualified(i, imp.base + "." + name))
            link_to_definitions(i, type_of(name), true, import_w_);
        if (imp.wildcard && !imp.base.empty()) {
          link_package_import(i, imp.base);
          std::string_view last = after_last(imp.base, ".");
          if (starts_uppercase(last)) link_to_definitions(i, type_of(last), true, import_w_);
        }
      }
      return;
    }
    for (const std::string& imp : sc.imports) {
      if (imp.size() >= 2 && imp.ends_with(".*")) {
        link_package_import(i, std::string_view(imp).substr(0, imp.size() - 2));
      } else if (!link_qualified(i, imp)) {
        link_to_definitions(i, type_of(after_last(imp, ".")), true, import_w_);
      }
    }
  }

  void link_supertypes(std::uint32_t i, const std::vector<std::uint32_t>& supers) {
    for (std::uint32_t s : supers) {
      if (too_many_files(s)) continue;
      for (std::uint32_t t : type_fragments_[s]) {
        if (t == i) continue;
        link(i, t, inherit_w_);
        if (file(t) != file(i)) {
          rel_.inheritance_file_pairs.insert(jvm_pair_key(file(i), file(t)));
          rel_.inheritance_file_pairs.insert(jvm_pair_key(file(t), file(i)));
        }
      }
    }
  }

  // ---- members ----

  void index_member(std::uint32_t i) {
    const Fragment& f = *jvms_[i];
    if (!is_member_fragment(f)) return;
    const std::string& s = *f.symbol;
    if (s.size() >= 3) {
      auto [it, fresh] = member_number_.try_emplace(s, static_cast<std::uint32_t>(member_fragments_.size()));
      if (fresh) {
        member_fragments_.emplace_back();
        member_files_.emplace_back();
      }
      member_fragments_[it->second].push_back(i);
      Ids& files = member_files_[it->second];
      if (files.size() <= kMaxDeclaringFiles && std::find(files.begin(), files.end(), file(i)) == files.end())
        files.push_back(file(i));
      return;
    }
    if (kotlin(i)) return;
    // Its owner may come later in fragment order, so the search waits until
    // every type of the file is known.
    short_members_.push_back(i);
  }

  // The owner of a short member: the nearest type above it in its file,
  // indented less.
  void index_short_members() {
    for (std::uint32_t i : short_members_) {
      const Fragment& f = *jvms_[i];
      const Ids& types = path_types_[file(i)];
      if (types.empty()) continue;
      const std::size_t w = first_code_line_indent(text(i));
      std::optional<std::uint32_t> owner;
      for (std::uint32_t g : types) {
        const Fragment& t = *jvms_[g];
        if (t.id.start_line() >= f.id.start_line() || first_code_line_indent(text(g)) >= w) continue;
        if (!owner || t.id.start_line() >= jvms_[*owner]->id.start_line()) owner = g;
      }
      if (owner && jvms_[*owner]->symbol) owner_members_[*jvms_[*owner]->symbol + '\0' + *f.symbol].push_back(i);
    }
  }

  void kotlin_call_edges() {
    StringMap<Ids> callees;
    for (std::uint32_t g = 0; g < jvms_.size(); ++g) {
      const Fragment& f = *jvms_[g];
      if (kotlin(g) && f.symbol && is_kotlin_callee_kind(f.kind)) callees[*f.symbol].push_back(g);
    }
    if (root_.empty() || callees.empty()) return;
    kotlin_keys_.resize(files_.size());
    for (std::uint32_t k = 0; k < files_.size(); ++k)
      if (file_language_[k] == jvm::Language::Kotlin) kotlin_keys_[k] = jvm::normalize_separators(root_, *files_.paths[k]);
    // A name declared in too many files binds nothing; the others keep their
    // fragments.
    StringMap<const Ids*> bound_callees;
    for (const auto& [name, fragments] : callees) {
      Ids files;
      for (std::uint32_t g : fragments)
        if (std::find(files.begin(), files.end(), file(g)) == files.end()) files.push_back(file(g));
      if (files.size() <= kMaxDeclaringFiles) bound_callees.emplace(name, &fragments);
    }
    // Each Kotlin fragment's calls are bound on the pool, each thread with
    // bindings of its own over one shared declaration index; the links are
    // then made in fragment order, as one loop makes them.
    std::vector<Ids> bound(jvms_.size());
    auto facts_pool = std::make_shared<KotlinFactsPool>();
    std::once_flag index_once;
    StringMap<std::vector<std::string>> index;
    auto shared_index = [&]() -> const StringMap<std::vector<std::string>>& {
      std::call_once(index_once, [&] { index = kotlin_declaration_index(source_, declaration_grep_->get()); });
      return index;
    };
    tbb::enumerable_thread_specific<JvmCallBinder> binders([&] {
      JvmCallBinder b;
      b.bindings = std::make_unique<KotlinBindings>(std::filesystem::path(root_), source_);
      b.bindings->share_declaration_index(shared_index);
      b.bindings->share_file_facts(facts_pool);
      return b;
    });
    const GovernorHandle governor = current_governor();
    const CancelFlag token = current_cancel_token();
    const std::uint64_t timeout = run_timeout_secs();
    // A task of the pool works under the run's state, and leaves its thread's own as it was.
    auto in_run = [&](const auto& work) {
      const std::uint64_t saved_charge = builder_edge_charge();
      const std::uint64_t saved_timeout = run_timeout_secs();
      {
        CancelTokenScope token_scope(token);
        GovernorScope governor_scope(governor);
        CurrentSourceScope source_scope(source_);
        set_run_timeout_secs(timeout);
        work(binders.local());
      }
      set_run_timeout_secs(saved_timeout);
      set_builder_edge_charge(saved_charge);
    };
    // Every callee's declaration is located once, for all threads.
    Ids callee_list;
    for (const auto& [name, fragments] : bound_callees)
      callee_list.insert(callee_list.end(), fragments->begin(), fragments->end());
    callee_slot_.assign(jvms_.size(), kJvmNone);
    for (std::uint32_t k = 0; k < callee_list.size(); ++k) callee_slot_[callee_list[k]] = k;
    callee_declarations_.assign(callee_list.size(), std::nullopt);
    bool whole = parallel(static_cast<std::uint32_t>(callee_list.size()), [&](std::uint32_t k) {
      in_run([&](JvmCallBinder& binder) {
        const std::uint32_t g = callee_list[k];
        callee_declarations_[k] = binder.bindings->declaration_at(kotlin_keys_[file(g)], *jvms_[g]->symbol,
                                                                  jvms_[g]->id.start_line());
      });
    });
    // A file's fragments need not lie side by side in the run's order; taken
    // file by file, a thread works out what it keeps of a file once.
    Ids kotlin_fragments;
    for (std::uint32_t i = 0; i < jvms_.size(); ++i)
      if (kotlin(i)) kotlin_fragments.push_back(i);
    std::stable_sort(kotlin_fragments.begin(), kotlin_fragments.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return file(a) < file(b); });
    whole = whole && parallel(static_cast<std::uint32_t>(kotlin_fragments.size()), [&](std::uint32_t k) {
      const std::uint32_t i = kotlin_fragments[k];
      in_run([&](JvmCallBinder& binder) { bound[i] = bind_kotlin_calls(i, binder, bound_callees); });
    });
    if (!whole) {
      stopped_ = true;
      return;
    }
    for (std::uint32_t i = 0; i < jvms_.size() && go_on(); ++i)
      for (std::uint32_t g : bound[i]) link(i, g, member_w_);
    free_binders(binders);
  }

  // What the threads kept is freed on the pool too: one binder after the
  // other, the frees would hold up the builder's end.
  static void free_binders(tbb::enumerable_thread_specific<JvmCallBinder>& binders) {
    std::vector<JvmCallBinder*> all;
    for (JvmCallBinder& b : binders) all.push_back(&b);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, all.size(), [&](std::size_t k) { *all[k] = JvmCallBinder{}; });
    });
  }

  // The callees a Kotlin fragment's calls bind to, in the order they are linked.
  Ids bind_kotlin_calls(std::uint32_t i, JvmCallBinder& binder, const StringMap<const Ids*>& callees) const {
    Ids out;
    const Fragment& f = *jvms_[i];
    const std::string& key = kotlin_keys_[file(i)];
    auto facts = binder.bindings->file_facts(key);
    if (!facts) return out;
    const auto& sites = facts->references;
    const auto first = static_cast<std::uint32_t>(
        std::lower_bound(sites.begin(), sites.end(), f.id.start_line(),
                         [](const KotlinReference& s, std::uint32_t line) { return s.line < line; }) -
        sites.begin());
    auto last = first;
    while (last < sites.size() && sites[last].line <= f.id.end_line()) ++last;
    binder.turn_to(*facts, callees);
    Ids names;
    const std::vector<std::uint32_t>& site_name = binder.ranks.of_reference();
    for (std::uint32_t s = first; s < last; ++s)
      if (sites[s].kind == KotlinReferenceKind::Call) names.push_back(site_name[s]);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (std::uint32_t name : names) {
      const Ids* named = binder.callees_of_name[name];
      if (!named) continue;
      for (std::uint32_t g : *named) {
        if (g == i) continue;
        const Fragment& target = *jvms_[g];
        if (file(g) == file(i) && contains_lines(target, f)) continue;
        const std::optional<LocatedKotlinDeclaration>& d = callee_declarations_[callee_slot_[g]];
        if (d && binds_in(binder, key, *facts, first, last, g, *d)) out.push_back(g);
      }
    }
    return out;
  }

  // Whether a use of the target's names among the sites [first, last) binds
  // to it. A use is judged once for each target, whichever fragment around
  // it asks, and only until one use binds: a class asks about the uses of
  // all its members, and the first that binds answers for it. What a use
  // binds to does not depend on which uses were judged before it.
  static bool binds_in(JvmCallBinder& binder, const std::string& key, const KotlinFileFacts& facts,
                       std::uint32_t first, std::uint32_t last, std::uint32_t g,
                       const LocatedKotlinDeclaration& target) {
    for (std::uint32_t n : binder.call_names(g, target)) {
      const std::span<const std::uint32_t> in_file = binder.sites_of_name(n);
      for (auto s = std::lower_bound(in_file.begin(), in_file.end(), first); s != in_file.end() && *s < last; ++s) {
        const KotlinReference& site = facts.references[*s];
        std::int8_t& memo = binder.site_binds.find_or_add(jvm_pair_key(*s, g), [] { return std::int8_t{-1}; });
        if (memo < 0) {
          auto bound = kotlin_site_binding(*binder.bindings, key, facts, site, target);
          memo = bound && bound->state.kind == BindingState::Kind::Resolved;
        }
        if (memo) return true;
      }
    }
    return false;
  }

  const Ids* members_named(std::string_view name) const {
    auto it = member_number_.find(name);
    return it == member_number_.end() ? nullptr : &member_fragments_[it->second];
  }

  void member_edges(std::uint32_t i, EdgeMap& out) const {
    const Fragment& f = *jvms_[i];
    const std::string_view own = f.symbol ? std::string_view(*f.symbol) : std::string_view{};
    // The members accessed, by number, each once: the links of one fragment
    // come in no order anything depends on.
    Ids accessed;
    jvm::member_access_re().for_each(text(i), [&](const RegexCaptures& c) {
      const std::string_view m = c.str(1);
      if (own.empty() || m != own)
        if (auto k = member_number_.find(m); k != member_number_.end()) accessed.push_back(k->second);
      return true;
    });
    std::sort(accessed.begin(), accessed.end());
    accessed.erase(std::unique(accessed.begin(), accessed.end()), accessed.end());
    for (std::uint32_t k : accessed) {
      if (member_files_[k].size() > kMaxDeclaringFiles) continue;
      for (std::uint32_t t : member_fragments_[k])
        if (file(t) != file(i) && rel_.related(file(i), file(t))) link(out, i, t, member_w_);
    }

    // Same-file calls read the text with comments and literals blanked, and
    // only for the exact lower-case extension the masking grammar knows.
    if (path(i).ends_with(".java")) {
      if (auto masked = tree_for_file(path(i), text(i))) {
        jvm::call_re().for_each(**masked, [&](const RegexCaptures& c) {
          std::string_view name = c.str(1);
          if (!own.empty() && name == own) return true;
          const Ids* targets = members_named(name);
          if (!targets) return true;
          for (std::uint32_t t : *targets)
            if (file(t) == file(i) && !contains_lines(*jvms_[t], f)) link(out, i, t, member_w_);
          return true;
        });
      }
    }

    std::string key;
    jvm::short_member_re().for_each(text(i), [&](const RegexCaptures& c) {
      key.assign(c.str(1));
      key += '\0';
      key.append(c.str(2));
      auto it = owner_members_.find(std::string_view(key));
      if (it == owner_members_.end()) return true;
      for (std::uint32_t t : it->second)
        if (file(t) != file(i) && rel_.related(file(i), file(t))) link(out, i, t, member_w_);
      return true;
    });
  }

  std::vector<const Fragment*> jvms_;
  std::string root_;
  const double import_w_, inherit_w_, type_w_, member_w_, package_w_, annotation_w_, rf_;
  SnapshotHandle source_;
  std::optional<Aside<GitResult<GrepResult>>> declaration_grep_;  // whenever Kotlin calls are bound
  EdgeMap edges_;
  const FragmentFiles files_;
  std::vector<std::string> kotlin_keys_;  // by file: the bindings' path of a Kotlin file
  std::vector<std::uint32_t> callee_slot_;  // by fragment: its place among the callees, or kJvmNone
  std::vector<std::optional<LocatedKotlinDeclaration>> callee_declarations_;  // by callee place
  std::vector<std::uint32_t> number_;
  EdgeChargeCheckpoint checkpoint_{kJvmCheckpointInterval};
  std::size_t step_ = 0;
  bool stopped_ = false;
  std::vector<std::uint32_t> packages_;  // package number by fragment
  StringMap<std::uint32_t> package_number_;
  std::vector<Ids> package_fragments_;
  StringMap<std::uint32_t> type_number_;
  std::vector<std::uint64_t> type_filter_;  // a bit for each slot a declared type name takes
  std::vector<Ids> type_fragments_;
  std::vector<Ids> type_files_;  // up to one past the cap
  std::vector<char> type_builtin_;  // by type: a standard library or language type's name
  std::vector<jvm::Language> file_language_;  // by file
  StringMap<Ids> qualified_fragments_;
  StringMap<std::uint32_t> member_number_;
  std::vector<Ids> member_fragments_;
  std::vector<Ids> member_files_;  // up to one past the cap
  std::vector<Ids> path_types_;    // by file
  Ids short_members_;
  StringMap<Ids> owner_members_;  // by owner, NUL, member
  JvmFileRelations rel_;
};

}  // namespace

EdgeMap JVMEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  std::vector<const Fragment*> jvms = fragments_on_paths(fragments,
      [](const std::string& path) { return jvm::is_jvm_source(path); });
  if (jvms.empty()) return {};
  return Build(std::move(jvms), fragments, root).run();
}

std::vector<std::string> JVMEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  std::vector<std::string> frontier;
  for (const std::string& c : changed)
    if (jvm::is_jvm_source(c)) frontier.push_back(c);
  if (frontier.empty()) return {};
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  std::vector<const std::string*> pool;
  for (const std::string& c : candidates)
    if (jvm::is_jvm_source(c) && !changed_keys.contains(discovery_path_key(c, root))) pool.push_back(&c);

  // What each candidate declares, names and imports is read once, on the
  // pool, for both passes; a candidate found in the first pass is the
  // second pass's frontier and is not read again.
  struct JvmCandidateFacts {
    bool read = false;
    StringSet declared, referenced, imported;  // imported: each import's last segment
  };
  std::vector<JvmCandidateFacts> facts(pool.size());
  for_each_discovery_text(pool, root, content_cache, [&](std::size_t i, const std::string& t) {
    JvmCandidateFacts& f = facts[i];
    f.read = true;
    f.declared = jvm::type_declarations(t, *pool[i]);
    f.referenced = jvm::capitalized_refs(t);
    for (const std::string& imp : jvm::imports(t, *pool[i])) f.imported.emplace(after_last(imp, "."));
  });
  std::vector<std::string> keys(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) keys[i] = discovery_path_key(*pool[i], root);

  std::vector<std::string> found;
  StringSet found_keys;
  StringSet referenced, declared;
  for (const std::string& p : frontier) {
    auto t = discovery_text(p, root, content_cache);
    if (!t) continue;
    add_capitalised_words(*t, referenced, LoneCapital::Kept);
    declared.merge(jvm::type_declarations(*t, p));
  }
  auto any_in = [](const StringSet& names, const StringSet& set) {
    for (const std::string& n : names)
      if (set.contains(n)) return true;
    return false;
  };
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const JvmCandidateFacts& f = facts[i];
      if (!f.read || found_keys.contains(keys[i])) continue;
      const bool related = any_in(f.declared, referenced) || any_in(f.referenced, declared) ||
                           (!declared.empty() && any_in(f.imported, declared));
      if (related && found_keys.insert(keys[i]).second) fresh.push_back(i);
    }
    if (fresh.empty()) break;
    referenced.clear();
    declared.clear();
    for (std::size_t i : fresh) {
      found.push_back(*pool[i]);
      referenced.insert(facts[i].referenced.begin(), facts[i].referenced.end());
      declared.insert(facts[i].declared.begin(), facts[i].declared.end());
    }
  }
  sort_paths(found);
  return found;
}

}  // namespace vornask
