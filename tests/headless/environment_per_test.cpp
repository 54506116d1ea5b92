// Every test of this binary starts from the environment the one before it started from: the
// harnesses take their engine, model script, cloud address and limits from it, and many fixtures
// set those for their own harnesses without putting them back. Under CTest each test is a process
// of its own; run as one process (`test_headless` alone), one test's engine would be the next one's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

class EnvironmentPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = environment(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& [name, value] : environment())
      if (!before_.contains(name)) ::unsetenv(name.c_str());
    for (const auto& [name, value] : before_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::string> before_;
};

// Appended before main runs the tests (gtest_main), so it sees every test.
const bool kAppended = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentPerTest);
  return true;
}();

}  // namespace
