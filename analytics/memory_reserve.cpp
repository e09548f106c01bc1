#include "analytics/memory_reserve.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>

namespace vt {
namespace {

using json = nlohmann::json;

// Held, never touched: the mapping costs address space, not resident memory. It is mapped
// directly rather than taken from the allocator, which may fill or poison a block of this size.
std::atomic<void*> g_reserve{nullptr};
std::atomic<std::size_t> g_reserve_bytes{0};

// Set while this thread asks for memory through a nothrow form of operator new: its caller has a
// way without the memory (std::stable_sort's temporary buffer is one), so a failure there keeps
// the reserve for a failure that unwinds.
thread_local bool t_nothrow_request = false;

// Gives the reserve back and fails the allocation that found no memory: the failing step unwinds
// with the reserve's room to spare instead of using it up and failing again further on. A nothrow
// request only fails.
void give_back_reserve() {
  if (!t_nothrow_request) {
    if (void* block = g_reserve.exchange(nullptr)) ::munmap(block, g_reserve_bytes.load());
  }
  throw std::bad_alloc();
}

// Asks for memory with `allocate`, a throwing form of operator new, as a nothrow request: null
// when it fails. The memory always comes from a throwing form, so that every block is given back
// by the delete that matches how it was allocated.
template <class Allocate>
void* allocate_nothrow(Allocate&& allocate) noexcept {
  const bool outer = t_nothrow_request;
  t_nothrow_request = true;
  void* block = nullptr;
  try {
    block = allocate();
  } catch (...) {
  }
  t_nothrow_request = outer;
  return block;
}

// A value whose destruction allocates nothing: a scalar, or an array or object without members.
bool is_leaf(const json& value) { return !value.is_structured() || value.empty(); }

void remove_last(json& container) {
  if (container.is_array()) {
    container.get_ref<json::array_t&>().pop_back();
  } else {
    json::object_t& members = container.get_ref<json::object_t&>();
    members.erase(std::prev(members.end()));
  }
}

}  // namespace

void install_memory_reserve(std::size_t bytes) {
  if (g_reserve.load() == nullptr) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) {
      g_reserve_bytes.store(bytes);
      g_reserve.store(block);
    }
  }
  std::set_new_handler(give_back_reserve);
}

bool memory_reserve_held() { return g_reserve.load() != nullptr; }

void release_json(json& doc) {
  while (!is_leaf(doc)) {
    // Down the last members to a container whose last member is a leaf, then drop the leaves at
    // its end. Each pass removes at least one value, and the way down is as long as the nesting.
    json* node = &doc;
    while (!is_leaf(node->back())) node = &node->back();
    do {
      remove_last(*node);
    } while (!node->empty() && is_leaf(node->back()));
  }
}

}  // namespace vt

// The nothrow forms of operator new, replaced for every program that links the reserve: each asks
// the matching throwing form as a nothrow request (see allocate_nothrow).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vt::allocate_nothrow([&] { return ::operator new(size); });
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vt::allocate_nothrow([&] { return ::operator new[](size); });
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return vt::allocate_nothrow([&] { return ::operator new(size, alignment); });
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return vt::allocate_nothrow([&] { return ::operator new[](size, alignment); });
}
