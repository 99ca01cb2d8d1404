/*
 * Ages state files by hand, runs one sweep and compares the names left with the names expected.
 * The fixture points the cache directory into a temporary one, writes files through
 * write_state_file and then sets their times back. Two reasons for removal are covered: being past
 * use, and exceeding the number of files kept.
 */
#include "hook/sweep.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "hook/state_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VORNASK_CACHE_DIR", dir_.path().c_str()); }
  fs::path seen() const { return fs::path(dir_.path()) / "vornask" / "seen"; }
  // A state file written `age` ago.
  void written(const std::string& name, std::chrono::seconds age, const std::string& text = "") {
    write_state_file(name, text);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>((now_ - age).time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (seen() / name).c_str(), ts, 0), 0);
  }
  Names left() const {
    Names out;
    for (const auto& e : fs::directory_iterator(seen())) out.insert(e.path().filename().string());
    return out;
  }
  static std::string progress_of(const fs::path& transcript) {
    return "transcript-progress 2 1 2 3 3 4\n\"" + transcript.string() + "\"\n\"/r/a.py\"\n";
  }

  testing::TempDir dir_;
  testing::TempDir agent_;
  testing::ScopedEnv env_;
  // Taken once and used both for the ages and for the sweep, so a slow run cannot push an
  // 899-second file over 900. Cutting to whole seconds adds less than one second.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

using std::chrono::seconds;

// Each kind of file goes once it can no longer be of use, and not before.
TEST_F(Sweep, RemovesWhatIsPastItsUse) {
  const fs::path live = fs::path(agent_.path()) / "live.jsonl";
  std::ofstream(live) << "{}\n";
  written("before-1111111111111111.s1", seconds(899));
  // The limit is exclusive: at exactly 900 seconds the marker already goes.
  written("before-2222222222222222.s1", seconds(900));
  written("before-3333333333333333", seconds(5000));
  written("id-aaaaaaaaaaaaaaaa", seconds(899), "manual");
  written("id-bbbbbbbbbbbbbbbb", seconds(901), "manual");
  // With a suffix, "._" included, an id marker outlives the 900 seconds and goes at 86400.
  written("id-cccccccccccccccc.s1", seconds(80000), "hook");
  written("id-cccccccccccccccc._", seconds(86400), "hook");
  written("id-dddddddddddddddd.0123456789abcdef.s1", seconds(3000), "symbol");
  written("rec-cccccccccccccccc.s1", seconds(86399));
  written("try-cccccccccccccccc.s1", seconds(86401), "1");
  // Even a fresh progress record goes if its transcript is missing (tx-2) or its text is malformed
  // (tx-3), and a live transcript does not save one a day old (tx-4).
  written("tx-1.s1", seconds(10), progress_of(live));
  written("tx-2.s1", seconds(10), progress_of(fs::path(agent_.path()) / "gone.jsonl"));
  written("tx-3.s1", seconds(10), "transcript-progress 1 1 2 3 3 4\n77\n");
  written("tx-4.s1", seconds(86400), progress_of(live));
  sweep_state_files(now_);
  EXPECT_EQ(left(), (Names{"before-1111111111111111.s1", "id-aaaaaaaaaaaaaaaa", "id-cccccccccccccccc.s1",
                           "id-dddddddddddddddd.0123456789abcdef.s1", "rec-cccccccccccccccc.s1", "tx-1.s1"}));
}

// However fresh, no more files are kept than the bound: the oldest go.
TEST_F(Sweep, KeepsTheNewestUpToTheBound) {
  // Ages fall from the bound plus 3 seconds for rec-0 to 1 second for the last file, so the order
  // is unambiguous and exactly three are too many.
  for (std::size_t i = 0; i < STATE_FILES_MAX_COUNT + 3; ++i)
    written("rec-" + std::to_string(i), seconds(static_cast<long>(STATE_FILES_MAX_COUNT + 3 - i)));
  sweep_state_files(now_);
  const Names after = left();
  EXPECT_EQ(after.size(), STATE_FILES_MAX_COUNT);
  for (const char* oldest : {"rec-0", "rec-1", "rec-2"}) EXPECT_FALSE(after.contains(oldest)) << oldest;
  EXPECT_TRUE(after.contains("rec-3"));
}

}  // namespace
}  // namespace vornask
