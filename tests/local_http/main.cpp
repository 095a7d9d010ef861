// The local_http tests run servers that close connections under the client;
// like the program itself, the test binary ignores SIGPIPE so that a write to
// a closed socket is an error return, not the end of the process.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
