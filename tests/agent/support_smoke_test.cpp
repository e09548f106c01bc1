/*
 * Runs a shell in a temporary directory and checks its exit code, standard output and standard
 * error separately.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TestSupport, RunsAProgramAndCapturesOutput) {
  testsupport::TempDir dir;
  testsupport::Process p("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, dir.path());
  const auto r = p.wait();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

}  // namespace
