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
  // What to set: each name with its value, or none to unset it (`std::optional::emplace(Vars{...})`
  // for one set again in a fixture, which restores the earlier setting first).
  using Vars = std::initializer_list<std::pair<const char*, std::optional<std::string>>>;
  ScopedEnv(Vars vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halvesta::testing
