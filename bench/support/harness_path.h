#pragma once

namespace halvesta::bench {

// The harness this tree built. Its definition is generated into the tree (bench/CMakeLists.txt),
// so no benchmark's own object holds a tree's path: another tree of the same flags (the packager's)
// takes every benchmark from the compiler cache.
const char* headless_path();

}  // namespace halvesta::bench
