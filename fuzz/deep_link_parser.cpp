// The deep links any program on the machine may hand the application: each link tested as the
// sign-in callback against one waiting attempt. A link that passes gives the code and the state
// of that attempt, both 64 lower-case hex digits.
#include <cstdlib>

#include "base/digest.h"
#include "cloud/login_guard.h"
#include "fuzz_input.h"

using namespace halvesta;

namespace {

// The state of the waiting attempt: the seeds' links carry it.
constexpr std::string_view kState = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
constexpr std::uint64_t kNow = 1'800'000'000;

cloud::LoginGuard waiting() {
  cloud::LoginGuard guard;
  guard.origin = "http://127.0.0.1:9";
  guard.request_id = std::string(64, 'a');
  guard.state_hash = base::sha256_hex(kState);
  guard.verifier = std::string(64, 'b');
  guard.expires = kNow + 900;
  return guard;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cloud::LoginGuard guard = waiting();
  std::pair<std::string, std::string> found;
  if (!fuzz::reads([&] { found = cloud::validate(guard, fuzz::text_of(data, size), kNow); })) return 0;
  if (found.second != kState || !base::is_sha256_hex(found.first)) std::abort();
  return 0;
}
