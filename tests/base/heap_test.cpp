// The heap as a start sets it up, and its free pages handed back after a large piece of work.
#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace heap_test {

using namespace halvesta;

namespace {

// The process's private resident memory (RssAnon of /proc/self/status), in KiB.
long anonymous_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

}  // namespace

// 64 MiB freed between blocks still in use cannot leave by the top of the heap; giving the free
// heap back returns the pages inside those gaps while the blocks in use keep their bytes.
TEST(Heap, GivesBackTheFreedGapsBetweenBlocksStillInUse) {
  constexpr std::size_t kGap = 16 << 10;  // below the allocator's mmap threshold: taken from the heap
  constexpr int kBlocks = 4096;
  std::vector<char*> gaps, kept;
  for (int i = 0; i < kBlocks; ++i) {
    gaps.push_back(static_cast<char*>(std::malloc(kGap)));
    kept.push_back(static_cast<char*>(std::malloc(64)));
    ASSERT_NE(gaps.back(), nullptr);
    ASSERT_NE(kept.back(), nullptr);
    std::memset(gaps.back(), 1, kGap);
    std::memset(kept.back(), i & 0x7f, 64);
  }
  for (char* p : gaps) std::free(p);
  const long before = anonymous_kib();
  ASSERT_GT(before, 0);

  base::give_back_free_heap();

  const long after = anonymous_kib();
  // Each 16 KiB gap holds at least two whole pages: at least 32 MiB of the 64 go back.
  EXPECT_LE(after, before - (32 << 10)) << before << " KiB before, " << after << " KiB after";
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(kept[i][0], static_cast<char>(i & 0x7f));
    EXPECT_EQ(kept[i][63], static_cast<char>(i & 0x7f));
    std::free(kept[i]);
  }
}

// In a child process, as a program's first step and after the heap grew: none of the heap's
// memory is marked for huge pages (the "hg" flag of its mappings), whose making slowed the first
// read after a start.
TEST(UseOneHeap, LeavesTheHeapWithTheUsualPages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "no transparent huge pages";
  const auto marked_heap_bytes = [] {
    std::ifstream smaps("/proc/self/smaps");
    std::uint64_t marked = 0, size = 0;
    bool heap = false;
    for (std::string line; std::getline(smaps, line);) {
      std::uint64_t from = 0, to = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {  // a mapping's first line
        heap = line.ends_with("[heap]");
        size = to - from;
      } else if (line.starts_with("VmFlags:") && heap && (line + " ").find(" hg ") != std::string::npos) {
        marked += size;
      }
    }
    return marked;
  };
  EXPECT_EXIT(
      {
        base::use_one_heap();
        void* volatile grown = std::malloc(8u << 20);
        const bool unmarked = marked_heap_bytes() == 0;
        std::free(grown);
        std::_Exit(unmarked ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace heap_test
