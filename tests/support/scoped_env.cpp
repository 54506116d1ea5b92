/*
 * Records each variable's earlier value before changing it, and puts the values back on
 * destruction.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace halvesta::testing {

ScopedEnv::ScopedEnv(Vars vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // Copied at once, because the setenv that follows may invalidate the pointer from getenv.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse, so a name listed twice ends with the value it had before the first change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

}  // namespace halvesta::testing
