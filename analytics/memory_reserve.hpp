#pragma once

// Running out of memory ends a run with the failing step's own error line, never with
// std::terminate. The JSON library allocates while it destroys a document (it flattens the tree
// onto a heap stack as long as its longest array, instead of recursing), and it does so inside a
// destructor: a document dropped during the unwinding of a std::bad_alloc needs memory just when
// there is none. Two things keep that room:
// - every program sets aside a reserve at start-up; the first throwing allocation that fails
//   gives the reserve back and throws std::bad_alloc, so that the unwinding has room for the
//   documents the programs build themselves (whose timelines are bounded) and for the failure
//   line after it. A nothrow allocation that fails (its caller goes on without the memory) leaves
//   the reserve where it is: the unit replaces the nothrow forms of operator new for that;
// - a document of unbounded size read from outside input is taken apart without allocating, when
//   its reading fails and where its reader drops it.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace vt {

// Destroying a timeline of 1,048,576 windows flattens it onto 16 MiB of the library's stack, which
// then grows to 32 MiB while the 16 are still held: 48 MiB, and room to spare.
inline constexpr std::size_t kMemoryReserveBytes = std::size_t{64} << 20;

// Sets aside `bytes` of address space (once: a reserve already held stays) and installs the
// new-handler that gives it back on the first failed throwing allocation; nothrow ones and later
// failures fail as usual. Called first thing in main.
void install_memory_reserve(std::size_t bytes = kMemoryReserveBytes);

// Whether the reserve is set aside (installed and not given back).
bool memory_reserve_held();

// Empties `doc` from its leaves up, allocating nothing; what is left (null, a scalar or an empty
// array or object) is destroyed without allocating too.
void release_json(nlohmann::json& doc);

// Releases a document read from outside input (release_json) when the scope ends, also when an
// exception leaves it.
class ReleaseJsonOnExit {
 public:
  explicit ReleaseJsonOnExit(nlohmann::json& doc) : doc_(doc) {}
  ~ReleaseJsonOnExit() { release_json(doc_); }
  ReleaseJsonOnExit(const ReleaseJsonOnExit&) = delete;
  ReleaseJsonOnExit& operator=(const ReleaseJsonOnExit&) = delete;

 private:
  nlohmann::json& doc_;
};

}  // namespace vt
