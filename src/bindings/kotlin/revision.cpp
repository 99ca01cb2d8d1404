// Kotlin facts of a file as an older revision holds it, read from git once
// per (revision, path) for the run.
#include <utility>

#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"

namespace vornask {

namespace {

std::string memo_key(std::string_view revision, std::string_view path) {
  std::string key(revision);
  key += '\0';
  key += path;
  return key;
}

KotlinRevisionFacts facts_of_text(std::string_view bytes) {
  // An old blob that is not UTF-8 still says which declarations it held.
  return {kotlin_facts_cached(utf8_lossy(bytes)), KotlinRevisionFacts::Read::Read, LimitReason::ReadFailed};
}

}  // namespace

KotlinRevisionFacts KotlinBindings::read_revision(const std::string& revision, const std::string& path) {
  if (!repo_) repo_.emplace(GitRepo::open(root_));
  auto blob = repo_->read_blob(revision, path);
  if (blob) return facts_of_text(*blob);
  // One more try through a plain `git show`: the batch reader may be the
  // part that failed.
  auto shown = git_show(root_, revision, path);
  if (shown) return facts_of_text(*shown);
  const GitError& error = shown.error();
  if (error.kind() != GitError::Kind::CommandFailed)
    return {nullptr, KotlinRevisionFacts::Read::Failed, git_failure_reason(error)};
  // Whether the path was there at all decides between a file the revision
  // did not have and one that could not be read.
  auto listed = run_git(root_, {"--literal-pathspecs", "ls-tree", "-z", "--name-only", "--end-of-options", revision,
                                "--", path});
  if (listed && listed->empty()) return {nullptr, KotlinRevisionFacts::Read::Absent, LimitReason::ReadFailed};
  if (!listed) return {nullptr, KotlinRevisionFacts::Read::Failed, git_failure_reason(listed.error())};
  return {nullptr, KotlinRevisionFacts::Read::Failed, git_failure_reason(error)};
}

std::vector<std::optional<std::string>> KotlinBindings::revision_blobs(const std::string& revision,
                                                                      const std::vector<std::string>& paths) {
  std::vector<std::optional<std::string>> blobs(paths.size());
  if (paths.empty()) return blobs;
  if (!repo_) repo_.emplace(GitRepo::open(root_));
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (auto blob = repo_->read_blob(revision, paths[i])) blobs[i] = std::move(*blob);
  return blobs;
}

void keep_kotlin_revision_blob(KotlinRevisionPool& pool, std::string_view revision, std::string_view path,
                               std::string_view bytes) {
  pool.get(memo_key(revision, path), [&] { return facts_of_text(bytes); });
}

KotlinRevisionFacts KotlinBindings::revision_facts(std::string_view revision, std::string_view path) {
  std::string key = memo_key(revision, path);
  if (auto it = revision_facts_memo_.find(key); it != revision_facts_memo_.end()) return it->second;
  auto read_it = [&] { return read_revision(std::string(revision), std::string(path)); };
  KotlinRevisionFacts read = revision_pool_ ? revision_pool_->get(key, read_it) : read_it();
  revision_facts_memo_.insert_or_assign(std::move(key), read);
  return read;
}

std::shared_ptr<const KotlinFileFacts> KotlinBindings::facts_at_revision(std::string_view revision,
                                                                         std::string_view path) {
  return revision_facts(revision, path).facts;
}

}  // namespace vornask
