#include "edges/token_corpus.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

using testing::EnvVar;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(BlobId, MatchesGit) {
  testing::TempDir dir;
  // Sizes around the padding and block boundaries (the header adds 7 to 9
  // bytes), and one of many blocks.
  std::vector<std::string> contents = {std::string(), std::string("hello\n"), std::string(100000, 'x') + "\xc3\xa9"};
  for (std::size_t n : {47, 48, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    std::string c;
    for (std::size_t i = 0; i < n; ++i) c += static_cast<char>('a' + (i * 7 + n) % 26);
    contents.push_back(std::move(c));
  }
  for (const std::string& content : contents) {
    dir.write("f", content);
    std::string want = testing::run_command({"git", "hash-object", dir.path() + "/f"});
    want.erase(want.find_last_not_of('\n') + 1);
    EXPECT_EQ(git_blob_id(content), want);
  }
}

TEST(StoredDoc, WrittenCompactAndSorted) {
  CorpusDoc empty;
  EXPECT_EQ(serialize_stored_doc(empty), R"({"len":0,"terms":[]})");
  CorpusDoc doc = tokenize_corpus_doc("p", "abc ABC xy zeta_1 Éa", corpus_min_term_len());
  EXPECT_EQ(doc.len, 3u);
  EXPECT_EQ(serialize_stored_doc(doc), R"({"len":3,"terms":[["abc",2],["zeta_1",1]]})");
  CorpusDoc odd;
  odd.len = 1;
  odd.terms.insert_or_assign("a\"b\\c\n\x01", 1);
  EXPECT_EQ(serialize_stored_doc(odd), "{\"len\":1,\"terms\":[[\"a\\\"b\\\\c\\n\\u0001\",1]]}");
  auto back = parse_stored_doc(serialize_stored_doc(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->terms, odd.terms);
}

TEST(StoredDoc, ReaderAcceptsMoreThanIsWritten) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"terms":[["abc",2]],"x":{"y":[1,null]},"len":2})", true},
      {" [ 2 , [ [\"abc\" , 2] ] ] ", true},
      {R"({"len":2,"terms":[["abc",1],["abc",2]]})", true},
      {R"({"len":4294967295,"terms":[["abc",4294967295]]})", true},
      {R"({"len":4294967296,"terms":[]})", false},
      {R"({"len":2,"terms":[["abc",-1]]})", false},
      {R"({"len":2})", false},
      {R"({"len":2,"terms":[]} x)", false},
      {R"({"len":2,"len":2,"terms":[]})", false},
      {R"({"len":2.0,"terms":[]})", false},
      {R"({"len":2,"terms":[[1,2]]})", false},
      {R"([2])", false},
      {"", false},
  };
  const StringSet kept{"abc"};
  for (auto [text, ok] : cases) {
    EXPECT_EQ(parse_stored_doc(text).has_value(), ok) << text;
    EXPECT_EQ(parse_stored_doc_keeping(text, &kept).has_value(), ok) << text;
  }
  auto dup = parse_stored_doc(R"({"len":2,"terms":[["abc",1],["abc",2]]})");
  EXPECT_EQ(dup->terms.at("abc"), 2u);
}

TEST(StoredDoc, EntriesTheWriterCannotHaveWrittenAreMisses) {
  auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"len":2,"terms":[["abc",2]]})";
  };
  std::string many_terms = R"({"len":3,"terms":[)";
  for (int i = 0; i < 1000; ++i) many_terms += (i ? ",[\"t" : "[\"t") + std::to_string(100000 + i) + "\",1]";
  many_terms += "]}";
  std::string padded = R"({"len":2,"terms":[["abc",2]],"pad":")" +
                       std::string(TOKEN_CACHE_MAX_ENTRY_BYTES, 'x') + "\"}";
  const std::pair<std::string, bool> cases[] = {
      {R"({"len":2,"terms":[["abc",1],["def",1]]})", true},
      {R"({"len":1,"terms":[["abc",1],["def",1]]})", false},  // counts past the length
      {R"({"len":3,"terms":[["abc",1],["def",1]]})", false},  // a length the counts do not reach
      {R"({"len":1,"terms":[["abc",1],["def",0]]})", false},  // a term listed but never counted
      {R"({"terms":[["def",1]],"len":2})", false},            // the same through the general reader
      {R"([4294967295,[["abc",4294967295],["def",1]]])", false},  // a sum past 32 bits
      {many_terms, false},
      {nested(10), true},
      {nested(200000), false},
      {padded, false},
  };
  // Keeping a few terms drops the others from the document, not from the
  // checks: a dropped term's count still has to add up.
  const StringSet kept{"abc"};
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parse_stored_doc(text).has_value(), ok) << text.substr(0, 80);
    auto some = parse_stored_doc_keeping(text, &kept);
    EXPECT_EQ(some.has_value(), ok) << text.substr(0, 80);
    if (!some) continue;
    auto whole = parse_stored_doc(text);
    whole->terms.keep_only(kept);
    EXPECT_EQ(some->terms, whole->terms) << text.substr(0, 80);
    EXPECT_EQ(some->len, whole->len) << text.substr(0, 80);
  }
}

TEST(CacheLocation, EntryPathsAndBase) {
  fs::path dir = "/c/v1-l3";
  EXPECT_EQ(cache_entry_path(dir, "ABcdef"), fs::path("/c/v1-l3/ab/cdef"));
  EXPECT_FALSE(cache_entry_path(dir, "ab"));
  EXPECT_FALSE(cache_entry_path(dir, "abz1"));
  EXPECT_FALSE(cache_entry_path(dir, "../x"));
  {
    EnvVar a("VORNASK_TOKEN_CACHE_DIR", "/tmp/tc");
    EXPECT_EQ(token_cache_dir(), fs::path("/tmp/tc/v1-l3"));
  }
  EnvVar a("VORNASK_TOKEN_CACHE_DIR", "");
  EnvVar x("XDG_CACHE_HOME", "/x/cache");
  EnvVar h("HOME", "/home/u");
  EXPECT_EQ(token_cache_base(), fs::path("/x/cache/vornask/token-cache"));
  {
    EnvVar rel("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(token_cache_base(), fs::path("/home/u/.cache/vornask/token-cache"));
  }
  EnvVar x2("XDG_CACHE_HOME", nullptr);
  EXPECT_EQ(token_cache_base(), fs::path("/home/u/.cache/vornask/token-cache"));
  EnvVar h2("HOME", nullptr);
  EXPECT_FALSE(token_cache_base());
}

TEST(CacheTrim, CapFromTheEnvironment) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0}, {" 1024 ", 1024}, {"+7", 7}, {"-1", 536870912}, {"1e9", 536870912}, {"+", 536870912},
      {"99999999999999999999", 536870912}, {"", 536870912}};
  for (auto [v, want] : cases) {
    EnvVar e("VORNASK_TOKEN_CACHE_MAX_BYTES", v);
    EXPECT_EQ(token_cache_max_bytes(), want) << v;
  }
  EnvVar e("VORNASK_TOKEN_CACHE_MAX_BYTES", nullptr);
  EXPECT_EQ(token_cache_max_bytes(), 536870912u);
}

TEST(CacheTrim, OldestFirstDownToTheTarget) {
  testing::TempDir dir;
  auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& name, std::size_t size, int age_secs) {
    dir.write("ab/" + name, std::string(size, 'x'));
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - std::chrono::seconds(age_secs)).time_since_epoch());
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.count() / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = t.count() % 1000000000;
    ::utimensat(AT_FDCWD, (dir.path() + "/ab/" + name).c_str(), ts, 0);
  };
  make("oldest", 10, 5000);
  make("old", 10, 4000);
  make(".x.1.0.tmp", 10, 3000);  // two minutes and more: counted and deleted in turn
  make(".y.1.1.tmp", 100, 30);   // thirty seconds: neither counted nor deleted
  make("new", 10, 100);
  fs::path shard = dir.path() + "/ab";
  evict_cache_shard(shard, 40, 30);  // total 40: at the cap, nothing happens
  EXPECT_TRUE(fs::exists(shard / "oldest"));
  evict_cache_shard(shard, 39, 20);
  EXPECT_FALSE(fs::exists(shard / "oldest"));
  EXPECT_FALSE(fs::exists(shard / "old"));
  EXPECT_TRUE(fs::exists(shard / ".x.1.0.tmp"));
  EXPECT_TRUE(fs::exists(shard / ".y.1.1.tmp"));
  EXPECT_TRUE(fs::exists(shard / "new"));
  evict_cache_shard(shard, 10, 0);
  EXPECT_FALSE(fs::exists(shard / ".x.1.0.tmp"));
  EXPECT_FALSE(fs::exists(shard / "new"));
  EXPECT_TRUE(fs::exists(shard / ".y.1.1.tmp"));
}

// --- corpus builds ---------------------------------------------------------------

class Corpus : public ::testing::Test {
 protected:
  testing::TempRepo repo;
  testing::TempDir cache;
  EnvVar cache_env{"VORNASK_TOKEN_CACHE_DIR", cache.path().c_str()};
  std::vector<std::string> changed;
  std::vector<std::string> candidates;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> texts;
  std::shared_ptr<SourceSnapshot> source;

  std::string full(const std::string& rel) const { return repo.root() + "/" + rel; }
  TokenCorpus build() {
    return init_token_corpus(CorpusInput{repo.root(), changed, candidates, texts, source});
  }
  fs::path entry_for(std::string_view content) const {
    return *cache_entry_path(fs::path(cache.path()) / "v1-l3", git_blob_id(content));
  }
};

TEST_F(Corpus, SecondBuildReadsTheCacheAndEqualsTheFirst) {
  repo.write("a.py", "def alpha_beta(): return alpha_beta\n");
  repo.write("b.py", "x = 1\n");
  repo.write("c.py", "class Changed: pass\n");
  repo.commit();
  candidates = {full("a.py"), full("b.py"), full("c.py")};
  changed = {full("c.py")};
  TokenCorpus first = build();
  ASSERT_EQ(first.size(), 2u);  // the changed file has no document
  EXPECT_EQ(first[0].path, full("a.py"));
  EXPECT_EQ(first[0].terms.at("alpha_beta"), 2u);
  EXPECT_EQ(first[0].terms.at("def"), 1u);
  EXPECT_EQ(first[0].len, 4u);
  EXPECT_EQ(first[1].len, 0u);
  EXPECT_TRUE(first[1].terms.empty());

  fs::path entry = entry_for("def alpha_beta(): return alpha_beta\n");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(mode_of(entry), 0600u);
  EXPECT_EQ(mode_of(entry.parent_path()), 0700u);
  EXPECT_EQ(mode_of(entry.parent_path().parent_path()), 0700u);
  EXPECT_EQ(slurp(entry), R"({"len":4,"terms":[["alpha_beta",2],["def",1],["return",1]]})");

  TokenCorpus second = build();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].terms, first[0].terms);
  EXPECT_EQ(second[0].len, first[0].len);
  // The second build really came from the cache: a planted entry is read back.
  {
    std::ofstream out(entry, std::ios::trunc);
    out << R"({"len":9,"terms":[["planted",9]]})";
  }
  EXPECT_EQ(build()[0].terms.at("planted"), 9u);
  // A corrupt, self-contradicting or oversized entry is ignored and rewritten.
  for (const std::string& bad : {std::string("{\"len\":"), std::string(R"({"len":3,"terms":[["planted",9]]})"),
                                 std::string(TOKEN_CACHE_MAX_ENTRY_BYTES + 1, ' ') + R"({"len":9,"terms":[["planted",9]]})"}) {
    {
      std::ofstream out(entry, std::ios::trunc);
      out << bad;
    }
    TokenCorpus rebuilt = build();
    EXPECT_EQ(rebuilt[0].len, 4u) << bad.substr(0, 40);
    EXPECT_FALSE(rebuilt[0].terms.contains("planted"));
    EXPECT_EQ(slurp(entry), R"({"len":4,"terms":[["alpha_beta",2],["def",1],["return",1]]})");
  }
  for (const auto& e : fs::recursive_directory_iterator(cache.path()))
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

// Credentials in a file never reach the cache on disk, and a document read
// back from the cache is the one the tokeniser made.
TEST_F(Corpus, CredentialTermsAreNotCounted) {
  const std::string content =
      "aws = \"AKIAQWERTYUIOPASDFGH\"\ntoken = 'ghp_" + std::string(36, 'Z') +
      "'\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAbodyPiece\n-----END RSA PRIVATE KEY-----\n"
      "def keep_me(): pass\n";
  repo.write("creds.py", content);
  repo.commit();
  candidates = {full("creds.py")};
  TokenCorpus first = build();
  ASSERT_EQ(first.size(), 1u);
  std::vector<std::string> terms;
  for (const auto& [term, count] : first[0].terms) terms.push_back(term);
  EXPECT_EQ(terms, (std::vector<std::string>{"aws", "def", "keep_me", "pass", "token"}));
  // The eleven terms of the three credentials still count towards the length.
  EXPECT_EQ(first[0].len, 16u);

  fs::path entry = entry_for(content);
  ASSERT_TRUE(fs::exists(entry));
  const std::string stored = slurp(entry);
  for (const char* secret : {"akia", "ghp_", "zzzz", "miiepaibaakcaqeabodypiece", "private"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;

  TokenCorpus second = build();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].terms, first[0].terms);
  EXPECT_EQ(second[0].len, first[0].len);
}

TEST_F(Corpus, ConcurrentBuildsAgreeAndLeaveNoTemporaryFiles) {
  for (int i = 0; i < 60; ++i) repo.write("f" + std::to_string(i) + ".py", "name_" + std::to_string(i) + " = shared\n");
  repo.commit();
  for (int i = 0; i < 60; ++i) candidates.push_back(full("f" + std::to_string(i) + ".py"));
  TokenCorpus a, b;
  std::thread t1([&] { a = build(); });
  std::thread t2([&] { b = build(); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 60u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].terms, b[i].terms);
    EXPECT_EQ(a[i].len, 2u);
  }
  for (const auto& e : fs::recursive_directory_iterator(cache.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Corpus, UntrackedModifiedAndInvalidFilesAreNotCached) {
  repo.write("tracked.py", "tracked_name = 1\n");
  repo.write("edited.py", "before_edit = 1\n");
  repo.commit();
  repo.write("edited.py", "after_edit = 1\n");
  repo.write("untracked.py", "untracked_name = 1\n");
  repo.write("bad.txt", "ok \xff\xfe bytes\n");
  candidates = {full("tracked.py"), full("edited.py"), full("untracked.py"), full("bad.txt"), full("missing.py")};
  TokenCorpus corpus = build();
  ASSERT_EQ(corpus.size(), 3u);
  EXPECT_TRUE(corpus[1].terms.contains("after_edit"));
  EXPECT_TRUE(fs::exists(entry_for("tracked_name = 1\n")));
  EXPECT_FALSE(fs::exists(entry_for("after_edit = 1\n")));
  EXPECT_FALSE(fs::exists(entry_for("untracked_name = 1\n")));
}

TEST_F(Corpus, EntriesAreKeyedByTheBytesActuallyRead) {
  repo.write("a.py", "old_content_name = 1\n");
  repo.commit();
  // The index still lists the old blob, but the file now holds other bytes.
  repo.git({"update-index", "--assume-unchanged", "a.py"});
  repo.write("a.py", "new_content_name = 2\n");
  candidates = {full("a.py")};
  TokenCorpus corpus = build();
  ASSERT_EQ(corpus.size(), 1u);
  EXPECT_TRUE(corpus[0].terms.contains("new_content_name"));
  fs::path old_entry = entry_for("old_content_name = 1\n");
  EXPECT_FALSE(fs::exists(old_entry));
  fs::path new_entry = entry_for("new_content_name = 2\n");
  ASSERT_TRUE(fs::exists(new_entry));
  EXPECT_NE(slurp(new_entry).find("new_content_name"), std::string::npos);
}

TEST_F(Corpus, TextCacheIsPreferredAndNoCacheWithoutABase) {
  repo.write("a.py", "on_disk_name = 1\n");
  repo.commit();
  candidates = {full("a.py")};
  texts[full("a.py")] = std::make_shared<const std::string>("from_cache_name = 1\n");
  EXPECT_TRUE(build()[0].terms.contains("from_cache_name"));
  texts.clear();
  EnvVar none("VORNASK_TOKEN_CACHE_DIR", nullptr);
  EnvVar x("XDG_CACHE_HOME", nullptr);
  EnvVar h("HOME", nullptr);
  EXPECT_TRUE(build()[0].terms.contains("on_disk_name"));
  EXPECT_FALSE(fs::exists(entry_for("on_disk_name = 1\n")));
}

}  // namespace
}  // namespace vornask
