#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bindings/kotlin/kotlin_fixture.hpp"
#include "git/git.hpp"

namespace vornask {
namespace {

using Read = KotlinRevisionFacts::Read;

std::vector<std::string> names(const std::shared_ptr<const KotlinFileFacts>& facts) {
  std::vector<std::string> out;
  if (facts)
    for (const auto& d : facts->declarations) out.push_back(d.name);
  return out;
}

TEST(KotlinRevisionFacts, ReadOncePerRevisionAndPath) {
  testing::TempRepo repo;
  repo.write("A.kt", "class First\n");
  const std::string first = repo.commit("one");
  repo.write("A.kt", "class Second\n");
  repo.commit("two");
  KotlinBindings b(repo.root(), nullptr);
  EXPECT_EQ(names(b.facts_at_revision("HEAD", "A.kt")), std::vector<std::string>{"Second"});
  EXPECT_EQ(names(b.facts_at_revision(first, "A.kt")), std::vector<std::string>{"First"});
  // A later commit is not seen: the first answer for (HEAD, A.kt) stays.
  repo.write("A.kt", "class Third\n");
  repo.commit("three");
  EXPECT_EQ(names(b.facts_at_revision("HEAD", "A.kt")), std::vector<std::string>{"Second"});
  EXPECT_EQ(names(KotlinBindings(repo.root(), nullptr).facts_at_revision("HEAD", "A.kt")),
            std::vector<std::string>{"Third"});
}

TEST(KotlinRevisionFacts, AbsentFailedAndUndecodableFiles) {
  testing::TempRepo repo;
  repo.write("A.kt", "class A\n");
  repo.write("Bin.kt", std::string("class Bytes { val s = \"\xff\xfe\" }\n"));
  repo.write("Tab\tName.kt", "class Tabbed\n");  // too odd for the batch reader: read by git show
  const std::string base = repo.commit("base");
  repo.write("New.kt", "class New\n");
  repo.commit("new");
  KotlinBindings b(repo.root(), nullptr);

  auto added = b.revision_facts(base, "New.kt");
  EXPECT_EQ(added.read, Read::Absent);
  EXPECT_FALSE(added.facts);
  EXPECT_EQ(b.revision_facts(base, "New.kt").read, Read::Absent);

  // A blob that is not UTF-8 still says what it declared at that revision;
  // the current file of the same bytes has no facts.
  EXPECT_EQ(names(b.facts_at_revision(base, "Bin.kt")), (std::vector<std::string>{"Bytes", "s"}));
  EXPECT_FALSE(b.file_facts("Bin.kt"));

  EXPECT_EQ(names(b.facts_at_revision(base, "Tab\tName.kt")), std::vector<std::string>{"Tabbed"});

  auto unknown = b.revision_facts("no-such-branch", "A.kt");
  EXPECT_EQ(unknown.read, Read::Failed);
  EXPECT_EQ(unknown.failure, LimitReason::ReadFailed);
  EXPECT_EQ(b.revision_facts("--output=x", "A.kt").read, Read::Failed);

  // A file the revision has but whose blob is gone is a failed read, not a
  // file that did not exist.
  std::string blob = repo.git({"rev-parse", base + ":A.kt"});
  blob.erase(blob.find_last_not_of("\n") + 1);
  std::filesystem::remove(repo.root() + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
  auto broken = KotlinBindings(repo.root(), nullptr).revision_facts(base, "A.kt");
  EXPECT_EQ(broken.read, Read::Failed);
  EXPECT_EQ(broken.failure, LimitReason::ReadFailed);
}

TEST(KotlinRevisionFacts, BindingsSharingAPoolTakeItsReadsWithTheirOutcome) {
  testing::TempRepo repo;
  repo.write("A.kt", "class First\n");
  const std::string base = repo.commit("base");
  repo.write("A.kt", "class Second\n");
  repo.write("New.kt", "class New\n");
  const std::string head = repo.commit("head");
  auto pool = std::make_shared<KotlinRevisionPool>();
  KotlinBindings first(repo.root(), nullptr);
  first.share_revision_facts(pool);
  EXPECT_EQ(names(first.facts_at_revision(base, "A.kt")), std::vector<std::string>{"First"});
  EXPECT_EQ(first.revision_facts(base, "New.kt").read, Read::Absent);

  // With the base blob gone, a reader of its own fails; one sharing the pool
  // gets what the first read, and reads what the pool does not hold yet.
  std::string blob = repo.git({"rev-parse", base + ":A.kt"});
  blob.erase(blob.find_last_not_of("\n") + 1);
  std::filesystem::remove(repo.root() + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
  EXPECT_EQ(KotlinBindings(repo.root(), nullptr).revision_facts(base, "A.kt").read, Read::Failed);
  KotlinBindings second(repo.root(), nullptr);
  second.share_revision_facts(pool);
  EXPECT_EQ(names(second.facts_at_revision(base, "A.kt")), std::vector<std::string>{"First"});
  EXPECT_EQ(second.revision_facts(base, "New.kt").read, Read::Absent);
  EXPECT_EQ(names(second.facts_at_revision(head, "A.kt")), std::vector<std::string>{"Second"});
}

TEST(KotlinRevisionFacts, GitShowServesWhenTheBatchReaderFails) {
  // A blob over the batch reader's size cap is refused by the reader; the
  // one git show after it still gives the facts.
  testing::TempRepo repo;
  std::string big = "class Big\n";
  big.append(CATFILE_MAX_BLOB_BYTES + 1 - big.size(), '\n');
  repo.write("Big.kt", big);
  const std::string base = repo.commit("big");
  KotlinBindings b(repo.root(), nullptr);
  EXPECT_EQ(names(b.facts_at_revision(base, "Big.kt")), std::vector<std::string>{"Big"});
}

}  // namespace
}  // namespace vornask
