#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
#include <filesystem>
#include <string_view>

namespace halvesta::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "halvesta-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace halvesta::testing
