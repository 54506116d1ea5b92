#pragma once
// Environment variables set (or unset, for none) for a scope and restored when it ends.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvesta::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halvesta::testing
