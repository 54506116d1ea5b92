/*
 * Fetches subscription and usage data from the cloud and opens payment pages whose address passes
 * a strict check. The signed-in calls take a bearer token from `CloudAuth` first and then send
 * their request; the catalog goes without one. Checkout and management also note the account
 * before asking, compare it once the answer is in, and only then pass the answer's address through
 * `payment_url` to the opener. No state is kept here between calls.
 */
#include "cloud/billing.h"

#include "base/http/url.h"
#include "base/uuid.h"

namespace halvesta::cloud::billing {

namespace {

// The path of the second provider's portal: one segment, then "/portal", then nothing or "/...".
bool store_portal_path(std::string_view path) {
  // "/shop/portal/x" gives `rest` "/portal/x" and passes; "//portal" has an empty segment and
  // "/shop/portals" a longer word, so both fail.
  if (!path.starts_with('/')) return false;
  const std::size_t second = path.find('/', 1);
  if (second == std::string_view::npos || second == 1) return false;
  const std::string_view rest = path.substr(second);
  return rest == "/portal" || rest.starts_with("/portal/");
}

// Host and path prefix must match as a pair for the asked kind, so a portal address is refused
// where a checkout is expected, even on the host that serves both.
bool accepted(const base::http::Url& url, PageKind kind) {
  if (kind == PageKind::Checkout) {
    return (url.host == kCheckoutHost && url.path.starts_with("/c/")) ||
           (url.host == kStoreHost && url.path.starts_with("/checkout/"));
  }
  return (url.host == kPortalHost && url.path.starts_with("/p/")) ||
         (url.host == kStoreHost && store_portal_path(url.path));
}

// The account changed while the cloud answered: the page is for the earlier one.
void same_account(CloudAuth& cloud, const std::string& before) {
  if (cloud.account_id() != before) throw AppError("AUTH_REQUIRED", "账户已变更，请重新打开订阅页面");
}

// `size` counts bytes, and the ranges are spelled out so that no locale can widen what counts as a
// letter.
bool valid_price(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string payment_url(std::string_view address, PageKind kind) {
  const AppError invalid("BILLING_URL_INVALID", "无法打开付款页面");
  const auto url = base::http::parse_url(address);
  // `accepted` comes last because it reads the parsed address, which exists only after the first
  // test.
  if (!url || url->scheme != "https" || url->port || url->has_credentials || !accepted(*url, kind)) throw invalid;
  std::string out = url->origin() + url->path;
  if (url->query) out += "?" + *url->query;
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

// The opener runs only after `payment_url` has returned, so a refused address throws before
// anything is opened.
void open_payment(const json::Value& answer, PageKind kind, const Opener& open) {
  const json::Value* url = answer.is_object() ? json::optional_member(answer, "url") : nullptr;
  open(payment_url(url && url->is_string() ? url->get<std::string>() : std::string(), kind));
}

json::Value catalog(CloudAuth& cloud) { return cloud.request("/billing/catalog", std::nullopt, std::nullopt); }

json::Value overview(CloudAuth& cloud) {
  const std::string token = cloud.bearer(cloud.origin());
  return cloud.request("/billing/overview", std::nullopt, token);
}

json::Value stats_overview(CloudAuth& cloud) {
  const std::string token = cloud.bearer(cloud.origin());
  return cloud.request("/stats/overview", std::nullopt, token);
}

// The account is read before the token is fetched, so a switch of account during the token check
// or the request shows up in `same_account`.
void checkout(CloudAuth& cloud, const std::string& price_id, const std::string& request_id, const Opener& open) {
  const std::string account = cloud.account_id();
  if (!valid_price(price_id) || !base::parse_uuid(request_id))
    throw AppError("VALIDATION_ERROR", "请重新选择订阅方案");
  const std::string token = cloud.bearer(cloud.origin());
  json::Ordered body = json::ordered_object(2);
  body["priceId"] = price_id;
  body["requestId"] = request_id;
  const json::Value answer = cloud.request("/billing/checkout", body, token);
  same_account(cloud, account);
  open_payment(answer, PageKind::Checkout, open);
}

void manage(CloudAuth& cloud, const Opener& open) {
  const std::string account = cloud.account_id();
  const std::string token = cloud.bearer(cloud.origin());
  const json::Value answer = cloud.request("/billing/manage", json::Ordered::object(), token);
  same_account(cloud, account);
  open_payment(answer, PageKind::Portal, open);
}

// The answer's content is dropped, but a refusal or an answer that is not JSON still throws from
// `request`.
void cancel_checkout(CloudAuth& cloud) {
  const std::string token = cloud.bearer(cloud.origin());
  cloud.request("/billing/cancel-checkout", json::Ordered::object(), token);
}

}  // namespace halvesta::cloud::billing
