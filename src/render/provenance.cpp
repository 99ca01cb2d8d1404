/*
 * Writes one JSON line per scoring candidate, in id order, to a file named by the environment.
 * `write_provenance_dump` first gathers lookup tables for selection, seed hops and edge evidence,
 * then walks the candidates and joins the tables by fragment id. The lines pass through
 * `BufferedFile`, which must be opened before writing and flushed at the end, since its destructor
 * just closes the descriptor.
 */
#include "render/provenance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/effective_config.hpp"
#include "lang/sanitize.hpp"
#include "rank/graph.hpp"

namespace vornask {

namespace {

constexpr std::size_t kDumpBuffer = 8192;

// A file written through one fixed buffer; the first failure sticks.
class BufferedFile {
 public:
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A FIFO or a device named as the dump must not hold the run, nor be
  // written to: the open does not wait, and only a regular file is truncated.
  Result<void> open(const std::filesystem::path& path) {
    // Truncation is left out of the open flags and done after the `fstat` check, so a target that
    // proves not to be a regular file is rejected unaltered.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd_ < 0) return io_error("cannot create " + path.string());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return io_error("cannot inspect " + path.string());
    if (!S_ISREG(st.st_mode)) return fail("provenance dump: " + path.string() + " is not a regular file");
    if (::ftruncate(fd_, 0) != 0) return io_error("cannot truncate " + path.string());
    return {};
  }
  Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      // `room` is at least 1 here, because a full buffer is flushed before the next turn. With
      // 8190 bytes held and 5 arriving, 2 go in, the buffer is flushed, and the other 3 start the
      // next one.
      std::size_t room = kDumpBuffer - buffer_.size();
      std::size_t n = std::min(room, bytes.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer_.size() == kDumpBuffer) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }
  Result<void> flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // `write` may accept fewer bytes than asked, so `done` carries the position on; an
      // interrupted call is repeated from the same place.
      auto n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        buffer_.clear();
        return io_error("write failed");
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
  }

 private:
  static std::unexpected<Error> io_error(std::string what) {
    return fail("provenance dump: " + what + ": " + std::strerror(errno));
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string kind_text(FragmentKind kind) {
  std::string out;
  for (char c : fragment_kind_name(kind)) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> provenance_dump_path() {
  auto v = env_text("VORNASK_PROVENANCE_DUMP");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Result<void> write_provenance_dump(const ProvenanceDumpInput& in, const std::vector<Fragment>& selected,
                                   const std::filesystem::path& path) {
  using Json = nlohmann::ordered_json;
  FragmentIdSet selected_ids;
  for (const auto& f : selected) selected_ids.insert(f.id);
  // Gives the reference below something lasting to bind to when no changed ids were passed.
  static const FragmentIdSet kNoIds;
  const auto& seeds = in.changed_ids != nullptr ? *in.changed_ids : kNoIds;

  std::unordered_map<FragmentId, std::uint32_t, FragmentIdHash> hops;
  CategoryEvidenceMap evidence;
  if (in.graph != nullptr) {
    hops = seed_hop_distances(*in.graph, seeds);
    if (in.relevance != nullptr) evidence = incoming_category_evidence(*in.graph, *in.relevance);
  } else {
    // Without a graph there are no distances to walk: seeds get 0 hops and the other candidates
    // are written as -1.
    for (const auto& id : seeds) hops.emplace(id, 0);
  }

  // Sorting pointers leaves the caller's list in its order and copies no fragments.
  std::vector<const Fragment*> order;
  if (in.candidates != nullptr) {
    order.reserve(in.candidates->size());
    for (const auto& f : *in.candidates) order.push_back(&f);
  }
  std::stable_sort(order.begin(), order.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });

  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path() && !path.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("provenance dump: cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  BufferedFile out;
  if (auto r = out.open(path); !r) return r;

  for (const auto* f : order) {
    Json o = Json::object();
    const std::string rel_path = relative_path_string(in.root, f->id.path());
    o["path"] = shown_path(rel_path);
    o["start"] = f->id.start_line();
    o["end"] = f->id.end_line();
    o["kind"] = kind_text(f->kind);
    o["tokens"] = f->token_count;
    double rel = 0.0;
    if (in.relevance != nullptr) {
      auto it = in.relevance->find(f->id);
      if (it != in.relevance->end()) rel = it->second;
    }
    // A candidate without a score reads 0.0, while a NaN or infinite score reads null, as JSON has
    // no such numbers.
    o["relevance"] = std::isfinite(rel) ? Json(rel) : Json(nullptr);
    o["is_core"] = seeds.contains(f->id);
    o["selected"] = selected_ids.contains(f->id);
    auto h = hops.find(f->id);
    o["seed_hops"] = h == hops.end() ? Json(-1) : Json(h->second);
    Json source = nullptr;
    if (in.discovered_by != nullptr) {
      // The lookup uses the plain relative path, not the form `shown_path` returns for display.
      auto d = in.discovered_by->find(rel_path);
      if (d != in.discovered_by->end()) source = d->second;
    }
    o["discovery_source"] = std::move(source);
    Json mass = Json::object();
    auto e = evidence.find(f->id);
    if (e != evidence.end()) {
      // The ordered JSON object keeps insertion order, so going through a sorted map makes the
      // category order repeatable between runs.
      std::map<std::string, double> sorted;
      for (const auto& [category, ev] : e->second) sorted.emplace(category, ev.total);
      for (const auto& [category, total] : sorted) mass[category] = std::isfinite(total) ? Json(total) : Json(nullptr);
    }
    o["incoming_mass"] = std::move(mass);
    // Indent -1 keeps the object on one line, and `replace` substitutes invalid UTF-8 where the
    // default handler would throw.
    auto line = o.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    if (auto r = out.write(line); !r) return r;
  }
  // Writes out the last partly filled buffer; without this call the tail of the dump would be
  // lost.
  return out.flush();
}

}  // namespace vornask
