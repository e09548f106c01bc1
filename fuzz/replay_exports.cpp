// tolvix-load's two replay exports as the program runs them: the neutral replay scenario (with
// the capabilities file, or the built-in permissive document when none is given or it cannot be
// read) and the device step scenario, each from the report and the optional peer report, written
// to a file. The program's main file is taken in whole, its main renamed.
// Input: the report, NUL, the peer's report, NUL, the capabilities document; a part that is
// missing is an option not given.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"

#define main tolvix_load_main
#include "apps/load_main.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vt::fuzz::silence_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile report, peer, caps;
  static vt::fuzz::OutputPath out;
  const auto parts = vt::fuzz::split_parts(data, size, 3);
  std::vector<std::string> args = {"tolvix-load", "scenario", "--report", report.hold(parts[0]), "--out", out.path()};
  if (parts.size() > 1) {
    args.push_back("--report-peer");
    args.push_back(peer.hold(parts[1]));
  }
  std::vector<std::string> device_args = args;
  device_args[1] = "device-scenario";
  if (parts.size() > 2) {
    args.push_back("--caps");
    args.push_back(caps.hold(parts[2]));
  }
  (void)vt::fuzz::run_program(tolvix_load_main, args);
  (void)vt::fuzz::run_program(tolvix_load_main, device_args);
  return 0;
}
