// The cloud service's answers as the account client reads them after the exchange: the first
// byte picks the answer (the sign-in exchange, the profile, a billing page answer, a sharing
// answer, a payment page address, or the login record the keyring gives back) and, for answers,
// whether the status was a success; the rest is the body. What reads and has a writer writes back
// to a text that reads again to the same record.
#include <array>
#include <cstdlib>

#include "cloud/billing.h"
#include "cloud/cloud_auth.h"
#include "cloud/shared_cloud.h"
#include "fuzz_input.h"

using namespace halvesta;

namespace {

void same_user(const cloud::CloudUser& a, const cloud::CloudUser& b) {
  if (a.id != b.id || a.email != b.email || a.name != b.name || a.avatar != b.avatar) std::abort();
}

void exchange(long status, const std::string& body) {
  fuzz::reads([&] {
    const cloud::Session session = cloud::exchanged_session(cloud::read_answer("/auth/desktop/exchange", status, body));
    same_user(session.user, cloud::CloudAuth::user(json::Value(cloud::to_json(session.user))));
  });
}

void profile(long status, const std::string& body) {
  fuzz::reads([&] {
    const cloud::CloudUser user = cloud::CloudAuth::user(cloud::read_answer("/auth/me", status, body));
    same_user(user, cloud::CloudAuth::user(json::Value(cloud::to_json(user))));
  });
}

void billing_page(long status, const std::string& body, cloud::billing::PageKind kind) {
  fuzz::reads([&] {
    const json::Value answer = cloud::read_answer("/billing/checkout", status, body);
    cloud::billing::open_payment(answer, kind, [kind](const std::string& url) {
      if (cloud::billing::payment_url(url, kind) != url) std::abort();  // what opens is already in its written form
    });
  });
}

void payment_address(std::string_view address, cloud::billing::PageKind kind) {
  std::string url;
  if (!fuzz::reads([&] { url = cloud::billing::payment_url(address, kind); })) return;
  std::string again;
  if (!fuzz::reads([&] { again = cloud::billing::payment_url(url, kind); }) || again != url) std::abort();
}

void sharing(long status, std::string_view body) {
  fuzz::reads([&] { agent::shared_cloud::response(status, body); });
}

void login_record(std::string_view text) {
  cloud::Record record;
  if (!fuzz::reads([&] { record = cloud::read_record(text); })) return;
  const std::string written = json::write(cloud::to_json(record));
  cloud::Record again;
  if (!fuzz::reads([&] { again = cloud::read_record(written); })) std::abort();
  if (json::write(cloud::to_json(again)) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array<long, 4> kStatuses = {200, 201, 409, 401};
  const long status = kStatuses[(data[0] / 8) % kStatuses.size()];
  const auto kind = data[0] & 0x80 ? cloud::billing::PageKind::Portal : cloud::billing::PageKind::Checkout;
  const std::string body(fuzz::text_of(data + 1, size - 1));
  switch (data[0] % 8) {
    case 0: exchange(status, body); break;
    case 1: profile(status, body); break;
    case 2: billing_page(status, body, kind); break;
    case 3: payment_address(body, kind); break;
    case 4: sharing(status, body); break;
    default: login_record(body); break;
  }
  return 0;
}
