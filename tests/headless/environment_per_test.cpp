// Every test of this binary must end with the environment it started with: the harnesses take their
// engine, model script, cloud address and limits from it, so a fixture that sets one for its own
// harnesses and does not put it back (`ScopedEnv` does) would hand it to the next test when the
// tests run as one process (`test_headless` alone; under CTest each is a process of its own). A
// test that leaves a variable changed fails, naming it; the environment is then put back, so that
// only the test that leaked fails.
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
  // Called once the fixture is gone, while the test's result is still open.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::string leaked;
    const std::map<std::string, std::string> now = environment();
    for (const auto& [name, value] : now) {
      const auto was = before_.find(name);
      if (was == before_.end()) leaked += "\n  " + name + " set to \"" + value + "\"";
      else if (was->second != value) leaked += "\n  " + name + " changed to \"" + value + "\"";
    }
    for (const auto& [name, value] : before_)
      if (!now.contains(name)) leaked += "\n  " + name + " unset";
    if (leaked.empty()) return;
    ADD_FAILURE() << "the test left the environment changed:" << leaked;
    for (const auto& [name, value] : now)
      if (!before_.contains(name)) ::unsetenv(name.c_str());
    for (const auto& [name, value] : before_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::string> before_;
};

// Appended before main runs the tests (gtest_main), so it sees every test. Listeners hear of a
// test's end in the reverse order: this one before the printer, so a leak shows as its failure.
const bool kAppended = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentPerTest);
  return true;
}();

}  // namespace
