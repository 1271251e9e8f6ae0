#include "platform/freed_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PALLEX_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PALLEX_OWN_ALLOCATOR 0
#endif
#endif
#ifndef PALLEX_OWN_ALLOCATOR
#define PALLEX_OWN_ALLOCATOR 1
#endif

namespace pallex::platform {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBlock = 16 * 1024;
constexpr std::size_t kHeld = 96 * kMiB;

// The process's resident set in bytes.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  const bool read = f && std::fscanf(f, "%lu %lu", &size, &resident) == 2;
  if (f) std::fclose(f);
  return read ? std::size_t(resident) * std::size_t(::sysconf(_SC_PAGESIZE)) : 0;
}

// Small touched blocks that fill `held` bytes of the heap.
std::vector<std::unique_ptr<char[]>> touched_blocks(std::size_t held_bytes = kHeld) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t held = 0; held < held_bytes; held += kBlock) {
    blocks.emplace_back(new char[kBlock]);
    for (std::size_t at = 0; at < kBlock; at += 4096) blocks.back()[at] = char(at);
  }
  return blocks;
}

// Frees seven of every eight blocks: the survivors keep the free space in the
// middle of the heap, where only a trim gives it back. The survivors are
// returned (freed by the caller).
std::vector<std::unique_ptr<char[]>> keep_one_in_eight(std::vector<std::unique_ptr<char[]>> blocks) {
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (i % 8 == 0) kept.push_back(std::move(blocks[i]));
  return kept;
}

std::vector<std::unique_ptr<char[]>> fragment_the_heap() { return keep_one_in_eight(touched_blocks()); }

// How many heaps the allocator has made so far (its report lists each).
int heaps_made() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = ::open_memstream(&text, &size);
  if (!report) return -1;
  ::malloc_info(0, report);
  std::fclose(report);
  const std::string xml(text, size);
  std::free(text);
  int heaps = 0;
  for (auto at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++heaps;
  return heaps;
}

// Many threads allocating at once share a few heaps: with a heap each, what
// each thread freed stays in its own heap, unused by the others.
TEST(FreedMemory, ThreadsAllocatingAtOnceShareAFewHeaps) {
  if (!PALLEX_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
  set_up_heaps();
  constexpr int kThreads = 24;
  std::barrier all_hold(kThreads + 1), all_seen(kThreads + 1);
  std::vector<std::unique_ptr<char[]>> held(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      held[i] = std::make_unique<char[]>(kBlock);
      all_hold.arrive_and_wait();
      all_seen.arrive_and_wait();
    });
  all_hold.arrive_and_wait();
  const int heaps = heaps_made();
  all_seen.arrive_and_wait();
  for (auto& t : threads) t.join();
  ASSERT_GT(heaps, 0) << "no allocator report";
  // The main thread's heap besides the shared ones.
  EXPECT_LE(heaps, kThreadHeapsMax + 1) << heaps << " heaps for " << kThreads << " threads";
}

// What one folder transfer of many small files leaves free in the heaps (a
// few tens of MiB) goes back when it ends: the next transfer's peak must not
// stack on the last one's leftovers.
TEST(FreedMemory, WhatOneTransferFreedIsGivenBack) {
  if (!PALLEX_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
  return_freed_memory();
  auto kept = keep_one_in_eight(touched_blocks(24 * kMiB));
  const std::size_t before = resident_bytes();
  return_freed_memory();
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + 12 * kMiB, before) << "of 21 MiB freed, " << (before - std::min(before, after)) / kMiB
                                       << " MiB went back";
}

// Freed memory goes back once; the calls after it, with nothing freed and
// touched again since, leave the heaps alone (each trim advises every free
// chunk away again and flushes every thread's address translations: at
// every transfer's end that cost more than the transfers did).
TEST(FreedMemory, IsGivenBackOnceAndNotAgainUntilMoreIsFreed) {
  if (!PALLEX_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
  auto kept = fragment_the_heap();
  ASSERT_GT(::mallinfo2().fordblks, kFreedMemoryKeptMaxBytes);
  const auto before = freed_memory_trims();
  return_freed_memory();
  EXPECT_EQ(freed_memory_trims(), before + 1);
  for (int i = 0; i < 5; ++i) return_freed_memory();
  EXPECT_EQ(freed_memory_trims(), before + 1) << "the heaps were trimmed again with nothing new to give";

  kept.clear();
  auto again = fragment_the_heap();
  return_freed_memory();
  EXPECT_EQ(freed_memory_trims(), before + 2) << "memory freed after the trim stayed with the allocator";
}

// A call made while the memory was still held (the work's last buffers not
// yet gone) must not make the process's size then the mark to grow past:
// what is freed after it goes back at the next call.
TEST(FreedMemory, MemoryFreedAfterACallThatFoundItHeldIsGivenBackByTheNextCall) {
  if (!PALLEX_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
  return_freed_memory();
  auto held = touched_blocks();
  return_freed_memory();
  const auto before = freed_memory_trims();
  auto kept = keep_one_in_eight(std::move(held));
  ASSERT_GT(::mallinfo2().fordblks, kFreedMemoryKeptMaxBytes);
  return_freed_memory();
  EXPECT_EQ(freed_memory_trims(), before + 1) << "memory freed after a call that found it held stayed with the allocator";
}

}  // namespace
}  // namespace pallex::platform
