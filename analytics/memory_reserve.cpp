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

// Gives the reserve back and fails the allocation that found no memory: the failing step unwinds
// with the reserve's room to spare instead of using it up and failing again further on.
void give_back_reserve() {
  if (void* block = g_reserve.exchange(nullptr)) ::munmap(block, g_reserve_bytes.load());
  throw std::bad_alloc();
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
