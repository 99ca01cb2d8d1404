/*
 * Exercises the small files a hook keeps between runs: markers, attempt counters and plain texts
 * are written by name, altered on disk, and read back under an age and a size limit. Tests that
 * touch the disk build a StateEnv first, because the cache directory is worked out from
 * environment variables, and then compare what the library reports with what lies in seen() and
 * fallback(). A refused operation shows up as nullopt, zero or false, so a write that was turned
 * away is noticed by the read after it.
 */
#include "hook/state_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

// Every variable the cache directory depends on, pointed into one temporary
// directory so no test touches a real cache.
class StateEnv {
 public:
  // Only tmp is created here. The cache and home directories do not exist yet, so a test that
  // writes also shows that missing levels get created. XDG_CACHE_HOME is unset so that HOME
  // decides once VORNASK_CACHE_DIR is out of the way.
  StateEnv() {
    env_.set("VORNASK_CACHE_DIR", (fs::path(dir_.path()) / "cache").c_str());
    env_.set("XDG_CACHE_HOME", nullptr);
    env_.set("HOME", (fs::path(dir_.path()) / "home").c_str());
    env_.set("TMPDIR", (fs::path(dir_.path()) / "tmp").c_str());
    env_.set("USER", "hooktest");
    fs::create_directories(fs::path(dir_.path()) / "tmp");
  }
  fs::path root() const { return dir_.path(); }
  fs::path seen() const { return root() / "cache" / "vornask" / "seen"; }
  fs::path fallback() const { return root() / "tmp" / "vornask-hooktest"; }
  testing::ScopedEnv& env() { return env_; }
  // A directory nothing can be created in. Permission bits do not stop the
  // superuser, so then the path runs through a regular file instead.
  fs::path unwritable(const std::string& name) const {
    fs::path p = root() / name;
    if (::geteuid() == 0) {
      std::ofstream(p) << "x";
      return p / "below";
    }
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
    return p;
  }
  // The body runs while dir_ still exists and gives the directories below the root their owner
  // bits back, since the contents of one left without write permission could not be deleted.
  ~StateEnv() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root(), ec))
      if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// Sets both times of the file to now plus the offset, so a negative offset is an age and a
// positive one lies in the future. Fractions of a second are cut off, which can make a file up to
// a second older than asked: with -86401 at 12:00:00.7 the age comes to 86401.7 seconds.
void set_mtime(const fs::path& p, std::chrono::seconds offset) {
  auto t = std::chrono::system_clock::now() + offset;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(HookStateFiles, RoundTripsInTheCacheDirectory) {
  StateEnv env;
  EXPECT_EQ(hook_cache_dir(), env.root() / "cache" / "vornask");
  EXPECT_EQ(hook_state_path("id-abc"), env.seen() / "id-abc");

  write_state_file("id-abc.s1", "summary line");
  EXPECT_EQ(read_state_file("id-abc.s1", STATE_FILE_MAX_AGE_SECS, STATE_MARKER_MAX_BYTES), "summary line");
  EXPECT_TRUE(state_file_is_fresh("id-abc.s1", STATE_FILE_MAX_AGE_SECS));
  write_state_file("id-abc.s1", "second");
  // The second text is shorter than the first, so old bytes left behind would show: writing over
  // the first without truncating would read as "secondy line".
  EXPECT_EQ(read_state_file("id-abc.s1", STATE_FILE_MAX_AGE_SECS, STATE_MARKER_MAX_BYTES), "second");
  EXPECT_EQ(names_in(env.seen()), (std::set<std::string>{"id-abc.s1"}));  // no temporary file left

  write_hook_marker("id-p", "3 callers", true);
  EXPECT_EQ(read_hook_marker("id-p", 900), (HookMarker{"3 callers", true}));
  // An empty text is still a marker, distinct from an absent one, and true and false have to
  // differ on disk even when there is no text.
  write_hook_marker("id-q", "", true);
  EXPECT_EQ(read_hook_marker("id-q", 900), (HookMarker{"", true}));
  write_hook_marker("id-r", "", false);
  EXPECT_EQ(read_hook_marker("id-r", 900), (HookMarker{"", false}));

  remove_state_file("id-abc.s1");
  remove_state_file("id-abc.s1");  // a missing file is no failure
  EXPECT_EQ(read_state_file("id-abc.s1", STATE_FILE_MAX_AGE_SECS, STATE_MARKER_MAX_BYTES), std::nullopt);
  EXPECT_FALSE(state_file_is_fresh("id-abc.s1", STATE_FILE_MAX_AGE_SECS));

  // Names are plain file names of the state directory.
  EXPECT_EQ(hook_state_path("id-x/../../evil"), std::nullopt);
  EXPECT_EQ(hook_state_path(".."), std::nullopt);
  write_state_file("../escaped", "x");
  EXPECT_FALSE(fs::exists(env.seen().parent_path() / "escaped"));
}

TEST(HookStateFiles, CounterTexts) {
  StateEnv env;
  struct Case {
    std::string content;
    std::uint32_t count;
  };
  // One number may have blanks around it and a plus sign before it; the other texts count as no
  // attempts. 4294967295 is the largest std::uint32_t and is kept, while 4294967296 does not fit
  // and gives 0 rather than being clamped.
  for (const Case& c : std::vector<Case>{{" 1\n", 1},
                                         {"+2", 2},
                                         {"2", 2},
                                         {"-1", 0},
                                         {"a", 0},
                                         {"", 0},
                                         {"1 2", 0},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", 0}}) {
    write_state_file("try-k", c.content);
    EXPECT_EQ(read_attempt_count("try-k"), c.count) << "'" << c.content << "'";
  }
  EXPECT_EQ(read_attempt_count("try-missing"), 0u);
  write_state_file("try-old", "1");
  set_mtime(env.seen() / "try-old", -std::chrono::seconds(86400 + 5));
  EXPECT_EQ(read_attempt_count("try-old"), 0u);
}

TEST(HookStateFiles, Freshness) {
  StateEnv env;
  write_state_file("rec-a", "");
  // An hour ahead of the clock: the plain difference would be about -3600 seconds, below the
  // maximum age, so a time in the future has to be refused on its own account.
  set_mtime(env.seen() / "rec-a", std::chrono::seconds(3600));
  EXPECT_FALSE(state_file_is_fresh("rec-a", STATE_FILE_MAX_AGE_SECS));
  EXPECT_EQ(read_state_file("rec-a", STATE_FILE_MAX_AGE_SECS, STATE_MARKER_MAX_BYTES), std::nullopt);

  write_state_file("rec-b", "");
  set_mtime(env.seen() / "rec-b", -std::chrono::seconds(86401));
  EXPECT_FALSE(state_file_is_fresh("rec-b", STATE_FILE_MAX_AGE_SECS));

  write_hook_marker("id-c", "seen", false);
  // One file of one age is judged twice: 1000 seconds is too old under the sessionless limit and
  // young enough under the general one. The second read also shows that the first, in turning the
  // marker down, left it on disk.
  set_mtime(env.seen() / "id-c", -std::chrono::seconds(1000));
  EXPECT_EQ(read_hook_marker("id-c", SESSIONLESS_MARKER_MAX_AGE_SECS), std::nullopt);
  EXPECT_EQ(read_hook_marker("id-c", STATE_FILE_MAX_AGE_SECS), (HookMarker{"seen", false}));
}

TEST(HookStateFiles, UnreadableMarkerCountsAsAbsent) {
  StateEnv env;
  write_state_file("id-bin", "x");
  { std::ofstream(env.seen() / "id-bin", std::ios::binary) << std::string("\xff\xfe summary", 10); }
  // The bytes 0xff and 0xfe never occur in UTF-8. They void the whole marker, even though the rest
  // of the text is readable.
  EXPECT_EQ(read_hook_marker("id-bin", STATE_FILE_MAX_AGE_SECS), std::nullopt);

  // A link or a FIFO in the state directory is never read through.
  fs::path target = env.root() / "elsewhere";
  std::ofstream(target) << "planted";
  fs::create_symlink(target, env.seen() / "id-link");
  EXPECT_EQ(read_hook_marker("id-link", STATE_FILE_MAX_AGE_SECS), std::nullopt);
  EXPECT_FALSE(state_file_is_fresh("id-link", STATE_FILE_MAX_AGE_SECS));
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
  // reader that did this would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((env.seen() / "id-fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_hook_marker("id-fifo", STATE_FILE_MAX_AGE_SECS), std::nullopt);
}

TEST(HookStateFiles, SessionSuffixesAndBeforeNames) {
  EXPECT_EQ(sanitize_session_id("ab/cd:ef gh"), "abcdefgh");
  EXPECT_EQ(marker_name("id-k", std::string("ab/cd:ef gh")), "id-k.abcdefgh");
  EXPECT_EQ(marker_name("id-k", std::string("!!/::")), "id-k");
  EXPECT_EQ(marker_name("id-k", std::nullopt), "id-k");
  EXPECT_EQ(sanitize_session_id("a\u00e9-b"), "a-b");
  std::string longest(100, 'x');
  EXPECT_EQ(sanitize_session_id(longest), std::string(64, 'x'));
  // Characters are dropped before the cut to 64: cutting "!" and 70 sevens first would leave only
  // 63 sevens.
  EXPECT_EQ(sanitize_session_id("!" + std::string(70, '7')), std::string(64, '7'));

  EXPECT_EQ(before_marker_name("git push", std::nullopt), "before-e57683f1d348f6f3");
  EXPECT_EQ(before_marker_name("git push", std::string("s-1")), "before-e57683f1d348f6f3.s-1");
  EXPECT_NE(before_marker_name("git push", std::string("s1")), before_marker_name("git push", std::string("s2")));
}

TEST(HookStateFiles, CacheDirectoryChoice) {
  StateEnv env;
  // Empty or relative counts as unset: state never lands in the working tree.
  testing::TempDir cwd;
  fs::path saved = fs::current_path();
  fs::current_path(cwd.path());
  env.env().set("XDG_CACHE_HOME", (env.root() / "xdg").c_str());
  // The choice is made anew at each call, which these changes of environment within one process
  // rely on. The order is VORNASK_CACHE_DIR, XDG_CACHE_HOME, .cache under HOME, then the temporary
  // directory.
  env.env().set("VORNASK_CACHE_DIR", "");
  EXPECT_EQ(hook_cache_dir(), env.root() / "xdg" / "vornask");
  env.env().set("VORNASK_CACHE_DIR", "rel");
  EXPECT_EQ(hook_cache_dir(), env.root() / "xdg" / "vornask");
  env.env().set("VORNASK_CACHE_DIR", nullptr);
  env.env().set("XDG_CACHE_HOME", "xdg-rel");
  EXPECT_EQ(hook_cache_dir(), env.root() / "home" / ".cache" / "vornask");
  env.env().set("HOME", "");
  EXPECT_EQ(hook_cache_dir(), env.fallback());
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_empty(cwd.path()));

  // An unwritable base falls back to a private directory in the temporary one.
  env.env().set("HOME", env.unwritable("ro-home").c_str());
  EXPECT_EQ(hook_cache_dir(), env.fallback());
  struct stat st {};
  ASSERT_EQ(::lstat(env.fallback().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  write_state_file("id-f", "x");
  EXPECT_EQ(read_state_file("id-f", 60, STATE_MARKER_MAX_BYTES), "x");
  EXPECT_TRUE(fs::exists(env.fallback() / "seen" / "id-f"));
}

TEST(HookStateFiles, NothingWritableMakesEveryOperationANoOp) {
  StateEnv env;
  env.env().set("VORNASK_CACHE_DIR", nullptr);
  env.env().set("HOME", env.unwritable("ro-home").c_str());
  env.env().set("TMPDIR", env.unwritable("ro-tmp").c_str());
  EXPECT_EQ(hook_cache_dir(), std::nullopt);
  EXPECT_EQ(hook_state_path("id-a"), std::nullopt);
  write_state_file("try-a", "1");
  write_hook_marker("id-a", "x", true);
  remove_state_file("id-a");
  EXPECT_EQ(read_state_file("try-a", 60, STATE_MARKER_MAX_BYTES), std::nullopt);
  EXPECT_EQ(read_hook_marker("id-a", 60), std::nullopt);
  EXPECT_EQ(read_attempt_count("try-a"), 0u);
  EXPECT_FALSE(state_file_is_fresh("id-a", 60));
}

// In the shared temporary directory the fallback's name is predictable: a
// link, a directory of another user or one others may write is refused, and
// nothing is written through it.
TEST(HookStateFiles, PlantedFallbackIsRefused) {
  enum class Plant { Symlink, OtherOwner, GroupWritable };
  for (Plant plant : {Plant::Symlink, Plant::OtherOwner, Plant::GroupWritable}) {
    StateEnv env;
    env.env().set("VORNASK_CACHE_DIR", env.unwritable("ro-cache").c_str());
    fs::path victim = env.root() / "victim";
    fs::create_directories(victim / "seen");
    switch (plant) {
      case Plant::Symlink:
        fs::create_symlink(victim, env.fallback());
        break;
      case Plant::OtherOwner:
        if (::geteuid() != 0) continue;  // only the superuser can give a directory away
        fs::create_directory(env.fallback());
        ::chmod(env.fallback().c_str(), 0700);
        ASSERT_EQ(::chown(env.fallback().c_str(), 65534, 65534), 0);
        break;
      case Plant::GroupWritable:
        // The mode create_directory gives is narrowed by the umask, which often removes group
        // write; chmod sets the bits this case is about.
        fs::create_directory(env.fallback());
        ::chmod(env.fallback().c_str(), 0770);
        break;
    }
    EXPECT_EQ(hook_cache_dir(), std::nullopt) << static_cast<int>(plant);
    write_state_file("id-planted", "x");
    EXPECT_EQ(read_state_file("id-planted", 60, STATE_MARKER_MAX_BYTES), std::nullopt);
    EXPECT_TRUE(fs::is_empty(victim / "seen"));
    // For the link the path leads to the victim, which holds seen and so is not empty; that case
    // was checked one level down.
    if (plant != Plant::Symlink) {
      EXPECT_TRUE(fs::is_empty(env.fallback()));
    }
  }
}

// "seen" and its files are the user's own and reached without following a
// link: a planted link is neither read nor written through.
TEST(HookStateFiles, PlantedStateDirectoryIsNeitherReadNorWritten) {
  StateEnv env;
  fs::path victim = env.root() / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "id-v") << "planted";
  fs::create_directories(env.seen().parent_path());
  fs::create_directory_symlink(victim, env.seen());
  write_state_file("id-w", "x");
  remove_state_file("id-v");
  EXPECT_EQ(names_in(victim), (std::set<std::string>{"id-v"}));
  EXPECT_EQ(read_state_file("id-v", 60, STATE_MARKER_MAX_BYTES), std::nullopt);
  EXPECT_FALSE(state_file_is_fresh("id-v", 60));

  // A "seen" that others may write is closed to them before it is used.
  fs::remove(env.seen());
  fs::create_directory(env.seen());
  ::chmod(env.seen().c_str(), 0777);
  write_state_file("id-g", "x");
  EXPECT_EQ(read_state_file("id-g", 60, STATE_MARKER_MAX_BYTES), "x");
  struct stat st {};
  ASSERT_EQ(::stat(env.seen().c_str(), &st), 0);
  // Unlike the fallback, which is refused when its group may write, a seen owned by the user is
  // narrowed from 0777 to 0700 and then used.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((env.seen() / "id-g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // Somebody else's file in it was not written by this user's hook.
  if (::geteuid() == 0) {
    // Written as our own and then given away, so the owner is the only thing that can make the
    // read fail.
    write_state_file("id-o", "theirs");
    ASSERT_EQ(::chown((env.seen() / "id-o").c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_state_file("id-o", 60, STATE_MARKER_MAX_BYTES), std::nullopt);
    EXPECT_FALSE(state_file_is_fresh("id-o", 60));
  }
}

// Each kind of state file is read up to the most the hook writes of it; a
// larger one counts as absent.
TEST(HookStateFiles, OversizedFilesReadAsAbsent) {
  StateEnv env;
  write_state_file("id-big", std::string(STATE_MARKER_MAX_BYTES, 'm'));
  EXPECT_EQ(read_hook_marker("id-big", 60)->text.size(), STATE_MARKER_MAX_BYTES);
  write_state_file("id-big", std::string(STATE_MARKER_MAX_BYTES + 1, 'm'));
  EXPECT_EQ(read_hook_marker("id-big", 60), std::nullopt);
  // Blanks before a number are allowed, so the size alone decides here. This text is one byte over
  // the limit and counts as 0; the next has one blank fewer, fits exactly and counts as 1.
  write_state_file("try-big", std::string(STATE_COUNTER_MAX_BYTES, ' ') + "1");
  EXPECT_EQ(read_attempt_count("try-big"), 0u);
  write_state_file("try-big", std::string(STATE_COUNTER_MAX_BYTES - 1, ' ') + "1");
  EXPECT_EQ(read_attempt_count("try-big"), 1u);
}

TEST(HookStateFiles, ConcurrentWritersNeverShareATemporaryFile) {
  StateEnv env;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing.load()) {
      std::optional<std::string> got = read_state_file("id-shared", 60, STATE_MARKER_MAX_BYTES);
      // A whole text is 4096 equal letters, so a wrong length or a second letter means a mix of
      // two writes. The length is tested first, so front() is not called on an empty string. No
      // result at all is fine, as nothing may have been written yet.
      if (got && (got->size() != 4096 || got->find_first_not_of(got->front()) != std::string::npos)) ++torn;
    }
  });
  std::vector<std::thread> threads;
  // Eight writers with the letters a to h make 1600 writes to one name. The number t is captured
  // by value because the loop variable moves on while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) write_state_file("id-shared", content);
    });
  for (auto& th : threads) th.join();
  // Cleared only after the writers are joined, so the reader keeps checking until the last write
  // is done.
  writing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  std::optional<std::string> got = read_state_file("id-shared", 60, STATE_MARKER_MAX_BYTES);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4096u);
  EXPECT_EQ(got->find_first_not_of(got->front()), std::string::npos);
  EXPECT_EQ(names_in(env.seen()), (std::set<std::string>{"id-shared"}));
}

}  // namespace
}  // namespace vornask
