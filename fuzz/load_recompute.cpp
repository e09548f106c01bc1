// tolvix-load recompute as the program runs it: the load report reader, the forward record
// readers (its received set with the older list form, and the optional reordered and duplicated
// sets), vt::patch_report_forward_truth and the corrected report's writing. The readers are
// file-local to the program's main file, so the target takes that file in whole, its main renamed.
// Input: the report, NUL, the forward record.

#include <cstdint>
#include <iostream>

#include "fuzz/fuzz_input.hpp"

#define main tolvix_load_main
#include "apps/load_main.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's result and error lines are not looked at.
  std::cout.rdbuf(nullptr);
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile report, record, out;
  const auto parts = vt::fuzz::split_parts(data, size, 2);
  std::string report_path = report.hold(parts[0]);
  std::string record_path = record.hold(parts.size() > 1 ? parts[1] : std::string_view());
  std::string out_path = out.path();
  std::string args[] = {"tolvix-load", "recompute", "--report", report_path, "--forward-record", record_path,
                        "--out", out_path};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                  args[4].data(), args[5].data(), args[6].data(), args[7].data(), nullptr};
  (void)tolvix_load_main(8, argv);
  return 0;
}
