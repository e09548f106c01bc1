// The memory reserve, and documents taken apart without allocating: what the programs do with a
// document of any size read from outside input, when memory may have run out.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/memory_reserve.hpp"
#include "support/address_space.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

// Allocations made while `fn` runs.
template <class Fn>
std::uint64_t allocations_of(Fn&& fn) {
  g_allocations = 0;
  g_counting = true;
  fn();
  g_counting = false;
  return g_allocations;
}

}  // namespace

// Every allocation of this test program passes here, so that the tests can count them: the
// nothrow forms are the reserve's, which come here too. As the standard's own, it runs the
// installed new-handler while malloc fails and throws std::bad_alloc when there is none. (The
// compiler sees the standard library's delete reach free() and takes it for a mismatch.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using nlohmann::json;

// Wide and deep: 20,000 objects with arrays and strings, and a chain of 64 nested arrays.
json large_document() {
  json doc = json::object();
  json& windows = doc["timeline"] = json::array();
  for (int i = 0; i < 20000; ++i) {
    windows.push_back({{"t_ms", i}, {"events", {{{"type", "micro_outage"}, {"ids", {1, 2, 3}}}}}, {"name", std::string(40, 'x')}});
  }
  json chain = json::array({1});
  for (int depth = 1; depth < 64; ++depth) chain = json::array({std::move(chain), depth});
  doc["chain"] = std::move(chain);
  doc["empty"] = {{"array", json::array()}, {"object", json::object()}};
  return doc;
}

TEST(ReleaseJson, TakesADocumentApartWithoutAllocating) {
  json doc = large_document();
  json copy = doc;
  // The library's own destruction flattens the tree onto a stack it allocates.
  EXPECT_GT(allocations_of([&] { copy = nullptr; }), 0u);

  EXPECT_EQ(allocations_of([&] { vt::release_json(doc); }), 0u);
  EXPECT_EQ(doc, json::object());
  EXPECT_EQ(allocations_of([&] { doc = nullptr; }), 0u);

  // Leaves stay as they are.
  for (const char* text : {"null", "3", "-1.5", "true", "\"text\"", "[]", "{}"}) {
    json leaf = json::parse(text);
    EXPECT_EQ(allocations_of([&] { vt::release_json(leaf); }), 0u) << text;
    EXPECT_EQ(leaf, json::parse(text));
  }
}

// The guard releases on every way out of its scope, an exception included.
TEST(ReleaseJson, GuardReleasesWhenAnExceptionLeavesTheScope) {
  json doc = large_document();
  EXPECT_THROW(
      {
        const vt::ReleaseJsonOnExit release(doc);
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_EQ(doc, json::object());
}

// A nothrow allocation that fails is recovered from by its caller: the reserve stays for the
// throwing one that fails after it, which gives it back.
TEST(MemoryReserve, IsGivenBackOnlyByAThrowingAllocationThatFails) {
  if (testsupport::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer ends the program at a request larger than it can serve";
  }
  const std::new_handler previous = std::get_new_handler();
  vt::install_memory_reserve();
  ASSERT_TRUE(vt::memory_reserve_held());
  // More than any allocator can give: malloc refuses it at once.
  volatile std::size_t too_large = std::size_t{1} << 62;

  EXPECT_EQ(::operator new(too_large, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](too_large, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(too_large, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](too_large, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_TRUE(vt::memory_reserve_held());

  // What the nothrow forms give is the throwing forms' memory.
  const std::uint64_t counted = allocations_of([] { ::operator delete(::operator new(16, std::nothrow)); });
  EXPECT_EQ(counted, 1u);

  EXPECT_THROW(::operator delete(::operator new(too_large)), std::bad_alloc);
  EXPECT_FALSE(vt::memory_reserve_held());
  std::set_new_handler(previous);
}

}  // namespace
