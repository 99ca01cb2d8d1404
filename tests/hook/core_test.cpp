#include "hook/core.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

HookReply hook_core_that_fails(bool, std::string_view, bool, std::chrono::steady_clock::time_point,
                               HookLogRecord& log) {
  log.session_id = "s1";
  throw std::runtime_error("a table entry is missing");
}

// A fault inside the hook is silence for the agent, never a blocked tool
// call, and the log line of the call says it was one.
TEST(HookRespond, AnInternalFaultIsSilenceWithALogLine) {
  testing::TempDir cache;
  testing::ScopedEnv env{{"VORNASK_CACHE_DIR", cache.path().c_str()}};
  EXPECT_EQ(hook_respond_engine(true, "{}", false, hook_core_that_fails), std::nullopt);
  std::ifstream in(cache.path() + "/vornask/hook.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(" s1 PostToolUse - - internal-fault "), std::string::npos) << log.str();
}

}  // namespace
}  // namespace vornask
