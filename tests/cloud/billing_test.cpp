// The payment-page check, the billing and usage calls against the loopback fake cloud with the
// login record in memory, and the provider API key in a real keyring (HALVESTA_TEST_KEYRING=1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/uuid.h"
#include "cloud/billing.h"
#include "cloud/keychain.h"
#include "fakes/fake_cloud.h"
#include "support/errors.h"
#include "support/keyring_item.h"
#include "support/scoped_env.h"

namespace halvesta::cloud {
namespace {

using testing::error_of;
using testing::Scripted;

// Runs f, which has to fail with an AppError, and compares its code and message exactly. The
// context is printed with a mismatch, so a table-driven caller passes the row's input to show
// which row failed.
void expect_billing_error(const std::function<void()>& f, const std::string& code, const std::string& message,
                  const std::string& context = "") {
  const AppError e = error_of(f);
  EXPECT_EQ(e.code(), code) << context;
  EXPECT_EQ(e.message(), message) << context;
}

TEST(PaymentPages, OnlyTheProvidersPagesOfTheKindPass) {
  using billing::PageKind;
  // An accepted address is compared with its normal form: the host is lowercased and the default
  // port 443 dropped, while path, query and fragment stay. Path case counts, so "CHECKOUT." in the
  // host passes but "/C/" is refused. The same address can pass for one kind and fail for the
  // other, as the "/p/session" rows show.
  const struct {
    const char* address;
    PageKind kind;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"https://checkout.pay.corvalen.app/c/", PageKind::Checkout, "https://checkout.pay.corvalen.app/c/"},
      {"https://checkout.pay.corvalen.app:443/c/pay/cs_1?x=1#f", PageKind::Checkout,
       "https://checkout.pay.corvalen.app/c/pay/cs_1?x=1#f"},
      {"https://CHECKOUT.pay.corvalen.app/c/a", PageKind::Checkout, "https://checkout.pay.corvalen.app/c/a"},
      {"https://store.corvalen.app/checkout/", PageKind::Checkout, "https://store.corvalen.app/checkout/"},
      {"https://billing.pay.corvalen.app/p/session", PageKind::Portal, "https://billing.pay.corvalen.app/p/session"},
      {"https://store.corvalen.app/acme/portal", PageKind::Portal, "https://store.corvalen.app/acme/portal"},
      {"https://store.corvalen.app/acme/portal/x/y", PageKind::Portal, "https://store.corvalen.app/acme/portal/x/y"},
      {"https://checkout.pay.corvalen.app/c", PageKind::Checkout, nullptr},
      {"https://checkout.pay.corvalen.app/C/", PageKind::Checkout, nullptr},
      {"http://checkout.pay.corvalen.app/c/", PageKind::Checkout, nullptr},
      {"https://checkout.pay.corvalen.app:8443/c/", PageKind::Checkout, nullptr},
      {"https://ana:pw@checkout.pay.corvalen.app/c/", PageKind::Checkout, nullptr},
      {"https://ana@checkout.pay.corvalen.app/c/", PageKind::Checkout, nullptr},
      {"https://checkout.pay.corvalen.app.evil.com/c/", PageKind::Checkout, nullptr},
      {"https://store.corvalen.app/checkout", PageKind::Checkout, nullptr},
      {"https://billing.pay.corvalen.app/p/session", PageKind::Checkout, nullptr},
      {"https://checkout.pay.corvalen.app/c/a", PageKind::Portal, nullptr},
      {"https://store.corvalen.app/portal", PageKind::Portal, nullptr},
      {"https://store.corvalen.app/acme", PageKind::Portal, nullptr},
      {"https://store.corvalen.app/acme/b/portal", PageKind::Portal, nullptr},
      {"https://store.corvalen.app/acme/portalx", PageKind::Portal, nullptr},
      {"", PageKind::Checkout, nullptr},
  };
  for (const auto& c : cases) {
    if (c.opened) {
      EXPECT_EQ(billing::payment_url(c.address, c.kind), c.opened) << c.address;
    } else {
      expect_billing_error([&] { billing::payment_url(c.address, c.kind); }, "BILLING_URL_INVALID", "无法打开付款页面", c.address);
    }
  }
}

// Signed-in client against the fake cloud. The members are built before the constructor body runs,
// so fake and keys exist when auth is created from them. With fake declared first, it is also
// destroyed last, after auth has been released.
class Billing : public ::testing::Test {
 protected:
  // Saves a finished session instead of going through a sign-in, so the fake has received no
  // request when a test starts. The checkout test counts on that when it expects an empty request
  // list.
  Billing() {
    auth = CloudAuth::create(fake.origin(), "app.test", keys);
    Record record;
    record.session = Session{fake.issue_token(), CloudAuth::user(fake.user)};
    auth->save(record);
  }
  // Stands in for opening a page by appending the address to opened. The lambda captures this, so
  // it must not outlive the fixture.
  billing::Opener recorder() {
    return [this](const std::string& url) { opened.push_back(url); };
  }
  testing::FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> keys = std::make_shared<testing::MemoryCredentials>();
  std::shared_ptr<CloudAuth> auth;
  std::vector<std::string> opened;
};

TEST_F(Billing, CheckoutChecksItsArgumentsBeforeSending) {
  // A valid request id, so that in the loop below the price is the one argument that can fail.
  const std::string request_id = base::uuid_v4();
  for (const std::string& price : {std::string(""), std::string("price-1"), std::string("a b"), std::string("价格"),
                                  std::string(201, 'p')}) {
    expect_billing_error([&] { billing::checkout(*auth, price, request_id, recorder()); }, "VALIDATION_ERROR",
                 "请重新选择订阅方案", price);
  }
  expect_billing_error([&] { billing::checkout(*auth, "studio", "not-a-uuid", recorder()); }, "VALIDATION_ERROR",
               "请重新选择订阅方案");
  // The refusals above came before any traffic: the cloud saw no request and no page was opened.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(opened.empty());

  // 200 characters is the longest price taken, one less than the 201 refused above. The request id
  // is given in braces, which its check accepts.
  const std::string price(200, 'a');
  billing::checkout(*auth, price, "{" + request_id + "}", recorder());
  const auto sent = fake.requests_to("POST /billing/checkout");
  ASSERT_EQ(sent.size(), 1u);
  // The raw string pieces carry the braces, so this expects "{uuid}" to be sent exactly as given
  // and not rewritten to a plain UUID.
  EXPECT_EQ(sent[0].body, R"({"priceId":")" + price + R"(","requestId":"{)" + request_id + R"(}"})");
  EXPECT_EQ(opened, std::vector<std::string>{"https://checkout.pay.corvalen.app/c/pay/cs_test_1?step=1#summary"});
}

TEST_F(Billing, PagesOpenOnlyForTheSameAccountAndTheRightKind) {
  billing::manage(*auth, recorder());
  EXPECT_EQ(opened, std::vector<std::string>{"https://billing.pay.corvalen.app/p/session/ps_1"});
  EXPECT_EQ(fake.requests_to("POST /billing/manage").at(0).body, "{}");
  // Emptied here so that the check at the end of the test covers all the failures in between.
  opened.clear();
  // The portal page offered as a checkout page, a missing url.
  fake.checkout_url = fake.portal_url;
  expect_billing_error([&] { billing::checkout(*auth, "studio", base::uuid_v4(), recorder()); }, "BILLING_URL_INVALID",
               "无法打开付款页面");
  // The url is a number, not a string. It is reported like a page of the wrong kind, not as a
  // protocol error.
  fake.script("POST /billing/manage", {200, R"({"url":42})"});
  expect_billing_error([&] { billing::manage(*auth, recorder()); }, "BILLING_URL_INVALID", "无法打开付款页面");
  fake.script("POST /billing/checkout", {402, R"({"error":{"code":"ALREADY_SUBSCRIBED"}})"});
  expect_billing_error([&] { billing::checkout(*auth, "studio", base::uuid_v4(), recorder()); }, "ALREADY_SUBSCRIBED",
               "你已有订阅，请在管理订阅中调整方案");
  // The account changes while the cloud answers (on the cloud's thread, before its answer goes).
  Scripted slow{200, R"({"url":"https://billing.pay.corvalen.app/p/x"})"};
  // Runs while manage waits for its answer, so the record it started with has been replaced by one
  // for u-2. The scripted address is a valid portal page, which leaves the changed account as the
  // reason for the refusal.
  slow.before_answer = [&] {
    Record record;
    json::Value someone = fake.user;
    someone["id"] = "u-2";
    record.session = Session{fake.issue_token(), CloudAuth::user(someone)};
    auth->save(record);
  };
  fake.script("POST /billing/manage", slow);
  expect_billing_error([&] { billing::manage(*auth, recorder()); }, "AUTH_REQUIRED", "账户已变更，请重新打开订阅页面");
  EXPECT_TRUE(opened.empty());
}

TEST_F(Billing, PassThroughReadsAndSignedOutCalls) {
  EXPECT_EQ(billing::overview(*auth), json::parse(R"({"plan":"studio","renews":"2027-01-01"})"));
  EXPECT_EQ(billing::stats_overview(*auth), json::parse(R"({"aiRequests":7,"photos":42})"));
  billing::cancel_checkout(*auth);
  // An array is as good as any other answer here: cancel_checkout succeeds without needing an
  // object.
  fake.script("POST /billing/cancel-checkout", {200, "[1]"});
  billing::cancel_checkout(*auth);
  // With status 500 the cloud's own code "X" is dropped for the general one, unlike the 402 for
  // checkout above, whose code is passed on.
  fake.script("GET /stats/overview", {500, R"({"error":{"code":"X"}})"});
  expect_billing_error([&] { billing::stats_overview(*auth); }, "CLOUD_REJECTED", "登录请求未完成，请重新发起");
  // Saving an empty record signs out. The catalog can still be read then, and its request carries
  // no authorization.
  auth->save(Record{});
  EXPECT_EQ(billing::catalog(*auth), fake.catalog);
  EXPECT_FALSE(fake.requests_to("GET /billing/catalog").back().authorization);
  const std::size_t before = fake.requests().size();
  // Both arguments are invalid as well, so getting AUTH_REQUIRED shows that the session is checked
  // before the price and the request id.
  expect_billing_error([&] { billing::checkout(*auth, "price-1", "x", recorder()); }, "AUTH_REQUIRED", "请先登录 Halvesta");
  EXPECT_EQ(fake.requests().size(), before);
}

// ---------------------------------------------------------------------------------------------

class ProviderKey : public ::testing::Test {
 protected:
  // A skip or a failed lock leaves before the removal, so the shared item is touched only while
  // the lock is held. Removing it first gives each test a keyring without a stored key.
  void SetUp() override {
    if (!std::getenv("HALVESTA_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
    ASSERT_TRUE(lock_.take());
    keychain::remove(keychain::kApiKeyService);
  }
  // googletest runs TearDown even when SetUp skipped or failed, hence the test for the lock before
  // deleting anything.
  void TearDown() override {
    if (lock_.holds()) keychain::remove(keychain::kApiKeyService);
  }
  testing::KeyringLock lock_;
};

TEST_F(ProviderKey, StoreTrimsChecksAndReplaces) {
  // A fresh UUID in the service name keeps this item apart from the real key and from other runs.
  const std::string service = "app.test." + base::uuid_v4() + ".key";
  keychain::store(service, " \u3000sk-one\n");
  EXPECT_EQ(keychain::load(service), "sk-one");
  keychain::store(service, "sk-two");
  EXPECT_EQ(keychain::load(service), "sk-two");
  keychain::store(service, std::string(4096, 'k'));
  EXPECT_EQ(keychain::load(service), std::string(4096, 'k'));
  // One byte over the 4096 accepted above, and a value that is nothing but white space, Unicode
  // spaces included. The context is cut to 8 bytes to keep the long key out of the failure text.
  for (const std::string& bad : {std::string(4097, 'k'), std::string(" \t\u3000\u1680 ")}) {
    expect_billing_error([&] { keychain::store(service, bad); }, "VALIDATION_ERROR", "API key 不合法", bad.substr(0, 8));
  }
  // The refused stores left the earlier value in place.
  EXPECT_EQ(keychain::load(service), std::string(4096, 'k'));
  EXPECT_TRUE(keychain::remove(service));
  // The result tells whether there was an item to delete, so a second removal gives false without
  // failing.
  EXPECT_FALSE(keychain::remove(service));
  EXPECT_FALSE(keychain::load(service));
}

TEST_F(ProviderKey, TheEnvironmentDecidesWhenSet) {
  using Resolved = std::optional<std::pair<std::string, std::string>>;
  {
    testing::ScopedEnv env{{"CORVALEN_OPENAI_API_KEY", std::nullopt}};
    EXPECT_EQ(keychain::resolve_api_key(), Resolved());
    keychain::store(keychain::kApiKeyService, "sk-stored");
    EXPECT_EQ(keychain::resolve_api_key(), Resolved(std::make_pair("sk-stored", "keychain")));
  }
  {
    testing::ScopedEnv env{{"CORVALEN_OPENAI_API_KEY", "  sk-env\n"}};
    EXPECT_EQ(keychain::resolve_api_key(), Resolved(std::make_pair("sk-env", "env")));
  }
  {
    // A variable that is set but blank still decides: the result is empty although "sk-stored"
    // from the first block is still in the keyring.
    testing::ScopedEnv env{{"CORVALEN_OPENAI_API_KEY", " \u3000 "}};
    EXPECT_EQ(keychain::resolve_api_key(), Resolved());
  }
}

}  // namespace
}  // namespace halvesta::cloud
