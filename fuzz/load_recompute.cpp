// tolvix-load recompute as the program runs it: the load report reader, the forward record
// readers (its received set with the older list form, and the optional reordered and duplicated
// sets), vt::patch_report_forward_truth and the corrected report's writing. The readers are
// file-local to the program's main file, so the target takes that file in whole, its main renamed.
// Input: the report, NUL, the forward record.

#include <cstdint>

#include "fuzz/fuzz_input.hpp"

#define main tolvix_load_main
#include "apps/load_main.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vt::fuzz::silence_program_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile report, record;
  static vt::fuzz::OutputPath out;
  const auto parts = vt::fuzz::split_parts(data, size, 2);
  const std::string_view record_text = parts.size() > 1 ? parts[1] : std::string_view();
  (void)vt::fuzz::run_program(tolvix_load_main, {"tolvix-load", "recompute", "--report", report.hold(parts[0]),
                                                 "--forward-record", record.hold(record_text), "--out", out.path()});
  return 0;
}
