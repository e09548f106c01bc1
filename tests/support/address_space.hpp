#pragma once

// Running a built program with its address space limited (the shell's ulimit -v), to see how it
// ends when memory runs out. AddressSanitizer reserves terabytes of address space, so such a limit
// cannot be used under it: tests that need one skip there.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TOLVIX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVIX_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace testsupport {

#if defined(TOLVIX_TEST_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The arguments of /bin/sh that run the built program `program` with `args` and at most
// `limit_kib` KiB of address space (for a program started in the background).
inline std::vector<std::string> in_address_space(std::uint64_t limit_kib, const std::string& program,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> shell_args = {"-c", R"(ulimit -v "$1" && shift && exec "$@")", "sh",
                                         std::to_string(limit_kib), bin_path(program)};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return shell_args;
}

// Runs the built `program` in `dir` to its end with its address space limited to `limit_mib` MiB.
inline RunResult run_in_address_space(const std::string& program, std::uint64_t limit_mib,
                                      const std::vector<std::string>& args, const TempDir& dir,
                                      std::chrono::seconds timeout = std::chrono::seconds(120)) {
  Process running("/bin/sh", in_address_space(limit_mib * 1024, program, args), dir.path());
  return running.wait(timeout);
}

}  // namespace testsupport
