// main() of the page test programs: GTK on the test's display, then GoogleTest.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "page tests need a display: run them through tests/isolated\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
