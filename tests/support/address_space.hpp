#pragma once

// Test helpers for running a built program with a limited address space (the shell's ulimit -v).
// AddressSanitizer reserves terabytes of address space, so a limit cannot be used under it: the
// tests that need one skip there.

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
// `limit_kib` KiB of address space.
inline std::vector<std::string> in_address_space(std::uint64_t limit_kib, const std::string& program,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> shell_args = {"-c", R"(ulimit -v "$1" && shift && exec "$@")", "sh",
                                         std::to_string(limit_kib), bin_path(program)};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return shell_args;
}

}  // namespace testsupport
