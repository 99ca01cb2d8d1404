#include "edges/token_corpus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "edges/base.hpp"
#include "config/effective_config.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "lang/sanitize.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

constexpr int kCacheFormatVersion = 1;
constexpr std::uint64_t kDefaultCacheMaxBytes = 536870912;
constexpr int kShardsPerTrim = 16;

std::atomic<std::uint64_t> g_write_counter{0};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Creates the directory and its missing parents with owner-only bits: the
// entries hold every identifier of the user's files.
bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && fs::is_directory(dir, ec);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_entry(const fs::path& entry, std::string_view id, std::string_view bytes) {
  fs::path shard = entry.parent_path();
  if (!make_private_dirs(shard)) return;
  std::string tmp_name = "." + std::string(id.substr(2)) + "." + std::to_string(::getpid()) + "." +
                         std::to_string(g_write_counter.fetch_add(1)) + ".tmp";
  fs::path tmp = shard / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = write_all(fd, bytes);
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), entry.c_str()) != 0) ::unlink(tmp.c_str());
}

// Parses the cap: surrounding white space removed, optional "+", digits.
std::optional<std::uint64_t> parse_cap(std::string_view s) {
  s = trim_ascii_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Paths eligible for the cache, each with the blob id to key it by when the
// listing names the very bytes that are read: a snapshot's tree does, as its
// files are read from those blobs. In the work tree the index only says a
// file is tracked and unchanged as far as git can tell; filters,
// assume-unchanged entries or an edit in between can make the bytes read
// differ, so those entries are keyed by the id of the bytes actually read
// (an empty id here).
CorpusBlobMap cacheable_paths(const std::string& root_text, const std::shared_ptr<SourceSnapshot>& source) {
  CorpusBlobMap out;
  if (source) {
    auto entries = git_ls_tree_ids(source);
    if (!entries || !*entries) return out;
    for (const LsTreeEntry& e : **entries) out.insert_or_assign(path_key(e.path), e.object_id);
    return out;
  }
  fs::path root(root_text);
  // Both listings at once; neither depends on the other. The comparison
  // with the index reads the run's private copy, which the run's earlier
  // diffs of the working tree have refreshed: git then looks again only at
  // the files whose stat data changed.
  Aside<GitResult<std::vector<std::string>>> modified_listing(
      [&root] { return run_git_lines_on_work_tree(root, {"diff-files", "--name-only", "-z"}); });
  auto staged = run_git_lines(root, {"ls-files", "-s", "-z"});
  auto& modified = modified_listing.get();
  if (!staged || !modified) return out;
  StringSet changed;
  for (const std::string& rel : *modified) changed.insert(path_key(join_path(root, rel).string()));
  for (const std::string& rec : *staged) {
    std::size_t tab = rec.find('\t');
    if (tab == std::string::npos) continue;
    std::string_view head = std::string_view(rec).substr(0, tab);
    std::vector<std::string_view> tok;
    std::size_t i = 0;
    while (i < head.size()) {
      while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' ||
                                 head[i] == '\f'))
        ++i;
      std::size_t j = i;
      while (j < head.size() && !(head[j] == ' ' || head[j] == '\t' || head[j] == '\n' || head[j] == '\r' ||
                                  head[j] == '\f'))
        ++j;
      if (j > i) tok.push_back(head.substr(i, j - i));
      i = j;
    }
    if (tok.size() < 3 || (tok[0] != "100644" && tok[0] != "100755") || tok[2] != "0") continue;
    std::string key = path_key(join_path(root, rec.substr(tab + 1)).string());
    if (changed.contains(key)) continue;
    out.insert_or_assign(std::move(key), std::string());
  }
  return out;
}

struct BuildState {
  const CorpusInput& input;
  const CorpusBlobMap& cacheable;
  const std::optional<fs::path>& cache_dir;
  std::size_t min_len;
};

std::optional<CorpusDoc> stored_doc_at(const fs::path& entry, const std::string& path, const StringSet* kept) {
  auto bytes = read_file_bytes(entry, TOKEN_CACHE_MAX_ENTRY_BYTES);
  if (!bytes) return std::nullopt;
  auto stored = parse_stored_doc_keeping(*bytes, kept);
  if (!stored) return std::nullopt;
  CorpusDoc doc;
  doc.path = path;
  doc.terms = std::move(stored->terms);
  doc.len = stored->len;
  return doc;
}

// The document of one candidate, holding only the kept terms when the input
// names them (its cache entry stays whole).
std::optional<CorpusDoc> build_token_corpus_doc(const std::string& path, const BuildState& st) {
  const std::string* listed_id = nullptr;
  if (st.cache_dir)
    if (auto it = st.cacheable.find(path_key(path)); it != st.cacheable.end()) listed_id = &it->second;
  // A listed blob id names the content: its entry answers before any text is read.
  std::optional<fs::path> entry;
  if (listed_id && !listed_id->empty()) {
    entry = cache_entry_path(*st.cache_dir, *listed_id);
    if (entry)
      if (auto doc = stored_doc_at(*entry, path, st.input.kept_terms)) return doc;
  }

  std::shared_ptr<const std::string> cached;
  std::optional<std::string> read;
  if (auto it = st.input.text_cache.find(path); it != st.input.text_cache.end() && it->second) {
    cached = it->second;
  } else {
    read = read_snapshot_file(st.input.source, fs::path(st.input.root), fs::path(path));
    if (!read) return std::nullopt;
  }
  std::string_view text = cached ? std::string_view(*cached) : std::string_view(*read);
  if (!is_valid_utf8(text)) return std::nullopt;

  std::string id = listed_id ? *listed_id : std::string();
  if (listed_id && listed_id->empty()) {
    id = git_blob_id(text);
    entry = cache_entry_path(*st.cache_dir, id);
    if (entry)
      if (auto doc = stored_doc_at(*entry, path, st.input.kept_terms)) return doc;
  }
  CorpusDoc doc = tokenize_corpus_doc(path, text, st.min_len);
  if (entry) {
    std::string bytes = serialize_stored_doc(doc);
    if (bytes.size() <= TOKEN_CACHE_MAX_ENTRY_BYTES) write_entry(*entry, id, bytes);
  }
  if (st.input.kept_terms) doc.terms.keep_only(*st.input.kept_terms);
  return doc;
}

}  // namespace

std::size_t corpus_min_term_len() {
  return std::min<std::size_t>(TOKEN_LENGTH_LIMITS.token_min_len, BM25_PARAMS.min_token_len);
}

CorpusDoc tokenize_corpus_doc(std::string path, std::string_view text, std::size_t min_len) {
  CorpusDoc doc;
  doc.path = std::move(path);
  // Counted by term as the matches come, then sorted once per distinct term:
  // a file repeats most of its identifiers many times over.
  StringMap<std::uint64_t> counts;
  std::uint64_t occurrences = 0;
  std::string lowered;
  // A term that lies in a credential (a key id, a token, a line of a key
  // block) is left out of the counts, since the counts are written to the
  // cache on disk. Left out here rather than only when writing, so that a
  // document read back from the cache is the one tokenising gives. It still
  // counts towards the length, so the other terms score as they did.
  const std::vector<RegexMatch> secrets = credential_spans(text);
  std::size_t next_secret = 0;
  std::uint64_t withheld = 0;
  identifier_re().for_each(text, [&](const RegexCaptures& m) {
    RegexMatch w = m.whole();
    if (w.end - w.begin < min_len) return true;
    while (next_secret < secrets.size() && secrets[next_secret].end <= w.begin) ++next_secret;
    if (next_secret < secrets.size() && secrets[next_secret].begin < w.end) {
      ++withheld;
      return true;
    }
    std::string_view token = w.view(text);
    if (is_ascii_text(token)) {
      lowered.assign(token);
      ascii_lowercase_in_place(lowered);
    } else {
      lowered = unicode_lowercase(token);
    }
    ++occurrences;
    if (auto it = counts.find(std::string_view(lowered)); it != counts.end())
      ++it->second;
    else
      counts.emplace(lowered, 1);
    return true;
  });
  doc.len = static_cast<std::uint32_t>(std::min<std::uint64_t>(occurrences + withheld, UINT32_MAX));
  std::vector<TermCounts::value_type> pairs;
  pairs.reserve(counts.size());
  for (auto& [term, count] : counts)
    pairs.emplace_back(term, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)));
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  doc.terms = TermCounts::from_pairs(std::move(pairs));
  return doc;
}

std::optional<fs::path> token_cache_base() {
  if (const char* dir = std::getenv("VORNASK_TOKEN_CACHE_DIR"); dir && *dir) return fs::path(dir);
#ifdef __APPLE__
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Library/Caches/vornask/token-cache";
#else
  // A relative XDG_CACHE_HOME is invalid by the XDG rules and ignored.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "vornask/token-cache";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache/vornask/token-cache";
#endif
  return std::nullopt;
}

std::optional<fs::path> token_cache_dir() {
  auto base = token_cache_base();
  if (!base) return std::nullopt;
  return *base / ("v" + std::to_string(kCacheFormatVersion) + "-l" + std::to_string(corpus_min_term_len()));
}

std::optional<fs::path> cache_entry_path(const fs::path& cache_dir, std::string_view id) {
  if (id.size() < 3 || !std::all_of(id.begin(), id.end(), is_hex)) return std::nullopt;
  // Hex digits only, so the ASCII lower-casing touches A-F alone.
  const std::string lower = ascii_lowercase(id);
  return cache_dir / lower.substr(0, 2) / lower.substr(2);
}

std::string serialize_stored_doc(const CorpusDoc& doc) {
  const TermCounts& terms = doc.terms;  // sorted by term bytes
  std::string out = "{\"len\":" + std::to_string(doc.len) + ",\"terms\":[";
  bool first = true;
  for (const auto& [t, n] : terms) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_json_string(out, t);
    out += ',';
    out += std::to_string(n);
    out += ']';
  }
  out += "]}";
  return out;
}

namespace {

// A canonical entry as read: the document (only the terms asked for, when
// asked), and what the consistency check needs of every listed term.
struct CanonicalDoc {
  StoredDoc doc;
  std::uint64_t total = 0;
  bool zero_count = false;
};

// The form this cache writes, {"len":N,"terms":[["term",N],...]} with plain
// terms, read without building a document tree; with `kept`, only the terms
// in it are made into strings (most entries list thousands of terms a run
// never asks about). Anything else goes to the general reader.
std::optional<CanonicalDoc> parse_canonical(std::string_view s, const StringSet* kept) {
  auto number = [&](std::size_t& i) -> std::optional<std::uint32_t> {
    std::size_t start = i;
    std::uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > UINT32_MAX) return std::nullopt;
      ++i;
    }
    if (i == start || (s[start] == '0' && i - start > 1)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  constexpr std::string_view head = "{\"len\":";
  if (!s.starts_with(head)) return std::nullopt;
  std::size_t i = head.size();
  auto len = number(i);
  constexpr std::string_view mid = ",\"terms\":[";
  if (!len || s.substr(i, mid.size()) != mid) return std::nullopt;
  i += mid.size();
  CanonicalDoc out;
  out.doc.len = *len;
  std::vector<TermCounts::value_type> pairs;
  std::string_view previous;
  bool first = true;
  bool sorted = true;
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (s.substr(i, 2) != "[\"") return std::nullopt;
      i += 2;
      std::size_t q = s.find('"', i);
      if (q == std::string_view::npos) return std::nullopt;
      std::string_view term = s.substr(i, q - i);
      for (char c : term)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      i = q + 1;
      if (i >= s.size() || s[i] != ',') return std::nullopt;
      ++i;
      auto count = number(i);
      if (!count || i >= s.size() || s[i] != ']') return std::nullopt;
      ++i;
      if (!first && !(previous < term)) sorted = false;
      first = false;
      previous = term;
      out.total += *count;
      if (*count == 0) out.zero_count = true;
      if (!kept || kept->contains(term)) pairs.emplace_back(std::string(term), *count);
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  if (s.substr(i) != "}" || !sorted || !is_valid_utf8(s)) return std::nullopt;
  if (kept) pairs.shrink_to_fit();
  out.doc.terms = TermCounts::from_pairs(std::move(pairs));
  return out;
}

}  // namespace

TermCounts TermCounts::from_pairs(std::vector<value_type> pairs) {
  TermCounts out;
  // Stored entries and tokenised texts come in ascending order already.
  if (std::adjacent_find(pairs.begin(), pairs.end(),
                         [](const value_type& a, const value_type& b) { return !(a.first < b.first); }) == pairs.end()) {
    out.items_ = std::move(pairs);
    return out;
  }
  // Stable, so among repeats of a term the last one given stays last.
  std::stable_sort(pairs.begin(), pairs.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
  for (auto& p : pairs) {
    if (!out.items_.empty() && out.items_.back().first == p.first)
      out.items_.back().second = p.second;
    else
      out.items_.push_back(std::move(p));
  }
  return out;
}

const std::uint32_t* TermCounts::find(std::string_view term) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), term,
                             [](const value_type& a, std::string_view t) { return std::string_view(a.first) < t; });
  return it != items_.end() && it->first == term ? &it->second : nullptr;
}

std::uint32_t TermCounts::at(std::string_view term) const {
  const std::uint32_t* c = find(term);
  if (!c) throw std::out_of_range("term not found");
  return *c;
}

void TermCounts::insert_or_assign(std::string term, std::uint32_t count) {
  auto it = std::lower_bound(items_.begin(), items_.end(), term,
                             [](const value_type& a, const std::string& t) { return a.first < t; });
  if (it != items_.end() && it->first == term)
    it->second = count;
  else
    items_.emplace(it, std::move(term), count);
}

void TermCounts::keep_only(const StringSet& kept) {
  std::erase_if(items_, [&](const value_type& item) { return !kept.contains(item.first); });
  items_.shrink_to_fit();
}

namespace {

// Deeper than an entry with a few nested values under its ignored keys: the
// general reader would build the whole tree before the shape is checked.
constexpr std::size_t kStoredDocMaxDepth = 16;

bool stored_doc_nests_within(std::string_view s, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The writer counts every term it lists and adds the counts up in "len";
// an entry that says otherwise was not written by it, whole.
bool stored_doc_is_consistent(const StoredDoc& doc) {
  std::uint64_t total = 0;
  for (const auto& [term, count] : doc.terms) {
    if (count == 0) return false;
    total += count;
  }
  return total == doc.len;
}

std::optional<StoredDoc> parse_general_stored_doc(std::string_view bytes);

}  // namespace

std::optional<StoredDoc> parse_stored_doc_keeping(std::string_view bytes, const StringSet* kept) {
  if (bytes.size() > TOKEN_CACHE_MAX_ENTRY_BYTES) return std::nullopt;
  if (auto fast = parse_canonical(bytes, kept)) {
    if (fast->zero_count || fast->total != fast->doc.len) return std::nullopt;
    return std::move(fast->doc);
  }
  auto doc = parse_general_stored_doc(bytes);
  if (!doc || !stored_doc_is_consistent(*doc)) return std::nullopt;
  if (kept) doc->terms.keep_only(*kept);
  return doc;
}

std::optional<StoredDoc> parse_stored_doc(std::string_view bytes) { return parse_stored_doc_keeping(bytes, nullptr); }

namespace {

// Any other JSON of the entry's shape: an object with "len" and "terms", or
// the pair [len, terms].
std::optional<StoredDoc> parse_general_stored_doc(std::string_view bytes) {
  if (!stored_doc_nests_within(bytes, kStoredDocMaxDepth)) return std::nullopt;
  using json = nlohmann::json;
  bool duplicate = false;
  int len_keys = 0, terms_keys = 0;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (k == "len" && ++len_keys > 1) duplicate = true;
      if (k == "terms" && ++terms_keys > 1) duplicate = true;
    }
    return true;
  };
  json doc = json::parse(bytes.begin(), bytes.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  const json* len = nullptr;
  const json* terms = nullptr;
  if (doc.is_object()) {
    auto l = doc.find("len");
    auto t = doc.find("terms");
    if (l == doc.end() || t == doc.end()) return std::nullopt;
    len = &*l;
    terms = &*t;
  } else if (doc.is_array() && doc.size() == 2) {
    len = &doc[0];
    terms = &doc[1];
  } else {
    return std::nullopt;
  }
  auto as_u32 = [](const json& v) -> std::optional<std::uint32_t> {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  StoredDoc out;
  auto n = as_u32(*len);
  if (!n || !terms->is_array()) return std::nullopt;
  out.len = *n;
  std::vector<TermCounts::value_type> pairs;
  pairs.reserve(terms->size());
  for (const json& pair : *terms) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return std::nullopt;
    auto c = as_u32(pair[1]);
    if (!c) return std::nullopt;
    pairs.emplace_back(pair[0].get<std::string>(), *c);
  }
  out.terms = TermCounts::from_pairs(std::move(pairs));
  return out;
}

}  // namespace

std::uint64_t token_cache_max_bytes() {
  auto text = env_text("VORNASK_TOKEN_CACHE_MAX_BYTES");
  if (!text) return kDefaultCacheMaxBytes;
  return parse_cap(*text).value_or(kDefaultCacheMaxBytes);
}

void evict_cache_shard(const fs::path& shard_dir, std::uint64_t cap, std::uint64_t target) {
  std::error_code ec;
  fs::directory_iterator it(shard_dir, ec), end;
  if (ec) return;
  struct Item {
    fs::path path;
    std::uint64_t size;
    std::int64_t sec;
    std::int64_t nsec;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t now_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::int64_t sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
    if (it->path().extension() == ".tmp") {
      // A temporary file younger than a minute may still be in the making.
      bool future = sec > now_sec || (sec == now_sec && nsec > now_nsec);
      bool young = now_sec - sec < 60 || (now_sec - sec == 60 && nsec > now_nsec);
      if (future || young) continue;
    }
    items.push_back({it->path(), static_cast<std::uint64_t>(st.st_size), sec, nsec});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (total <= cap) return;
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec; });
  for (const Item& item : items) {
    if (total <= target) break;
    if (::unlink(item.path.c_str()) == 0) total -= item.size;
  }
}

void evict_cache_shards(const fs::path& cache_dir) {
  const std::uint64_t max = token_cache_max_bytes();
  if (max == 0) return;
  const std::uint64_t cap = max / 256;
  const auto target = static_cast<std::uint64_t>(static_cast<double>(cap) * 0.8);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  auto start = static_cast<unsigned>(nanos % 256);
  for (int i = 0; i < kShardsPerTrim; ++i) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", (start + static_cast<unsigned>(i)) % 256);
    evict_cache_shard(cache_dir / name, cap, target);
  }
}

std::optional<CorpusBlobMap> corpus_blob_map(const std::string& root, const std::shared_ptr<SourceSnapshot>& source) {
  std::optional<fs::path> cache_dir = token_cache_dir();
  if (!cache_dir || !make_private_dirs(*cache_dir)) return std::nullopt;
  return cacheable_paths(root, source);
}

TokenCorpus init_token_corpus(const CorpusInput& input) {
  std::optional<fs::path> cache_dir = token_cache_dir();
  if (cache_dir && !make_private_dirs(*cache_dir)) cache_dir.reset();
  CorpusBlobMap cacheable;
  if (cache_dir) {
    if (input.blob_map) {
      if (const auto& listed = input.blob_map()) cacheable = *listed;
    } else {
      cacheable = cacheable_paths(input.root, input.source);
    }
  }
  StringSet changed;
  for (const std::string& c : input.changed_files) changed.insert(path_key(c));
  const BuildState st{input, cacheable, cache_dir, corpus_min_term_len()};
  const auto& candidates = input.candidate_files;
  std::vector<std::optional<CorpusDoc>> docs(candidates.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
      if (input.governor && !poll_governor(*input.governor)) return;
      if (changed.contains(path_key(candidates[i]))) return;
      docs[i] = build_token_corpus_doc(candidates[i], st);
    });
  });
  TokenCorpus corpus;
  corpus.reserve(candidates.size());
  for (auto& d : docs)
    if (d) corpus.push_back(std::move(*d));
  if (cache_dir) evict_cache_shards(*cache_dir);
  return corpus;
}

}  // namespace vornask
