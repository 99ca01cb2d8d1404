// Test entry point shared by every C++ test binary.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // A write to a dead git child must surface as an error, never kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
