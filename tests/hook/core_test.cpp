#include "hook/core.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "run/resource.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

HookReply hook_core_that_fails(HookEvent, std::string_view, bool, std::chrono::steady_clock::time_point,
                               HookLogRecord& log) {
  log.session_id = "s1";
  throw std::runtime_error("a table entry is missing\nkey=AKIAIOSFODNN7EXAMPLE");
}

// A fault inside the hook is silence for the agent, never a blocked tool
// call, and the log line of the call says it was one.
TEST(HookRespond, AnInternalFaultIsSilenceWithALogLine) {
  testing::TempDir cache;
  testing::ScopedEnv env{{"VORNASK_CACHE_DIR", cache.path().c_str()}};
  auto outer = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(outer);
  EXPECT_EQ(hook_respond_engine(HookEvent::PostToolUse, "{}", false, hook_core_that_fails), std::nullopt);
  EXPECT_EQ(current_governor(), outer);  // the call's own governor is gone again
  std::ifstream in(cache.path() + "/vornask/hook.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(" s1 PostToolUse - - internal-fault "), std::string::npos) << log.str();
  // The fault's text, on the one line, with what looks like a credential redacted.
  EXPECT_NE(log.str().find("ms internal fault: a table entry is missing?key=[REDACTED:aws_access_key]\n"),
            std::string::npos)
      << log.str();
}

}  // namespace
}  // namespace vornask
