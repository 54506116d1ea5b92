#pragma once
// The subscription and usage pages: the plan catalog, the billing overview and the usage
// statistics passed through from the cloud, and the payment pages (checkout and billing portal)
// that the cloud names, opened only when they are pages of the two payment providers.
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud/cloud_auth.h"

namespace halvesta::cloud::billing {

// The payment providers' hosts: the first provider's checkout and portal hosts, the second
// provider's one host for both kinds.
inline constexpr std::string_view kCheckoutHost = "checkout.pay.corvalen.app";
inline constexpr std::string_view kPortalHost = "billing.pay.corvalen.app";
inline constexpr std::string_view kStoreHost = "store.corvalen.app";

enum class PageKind { Checkout, Portal };

// Opens a checked page address in the system browser (its error passes through).
using Opener = std::function<void(const std::string& url)>;

// The address as parsed and written again (lower-case host, no default port, query and fragment
// kept) when it is an https page of the kind on an accepted host and path; "BILLING_URL_INVALID"
// "无法打开付款页面" otherwise.
std::string payment_url(std::string_view address, PageKind kind);

// Checks the answer's `url` (a missing or non-text one is the empty text) and opens it.
void open_payment(const json::Value& answer, PageKind kind, const Opener& open);

json::Value catalog(CloudAuth& cloud);
json::Value overview(CloudAuth& cloud);
json::Value stats_overview(CloudAuth& cloud);
// Refuses a `priceId` that is not 1–200 ASCII letters, digits or "_", and a `requestId` that is
// not a UUID ("VALIDATION_ERROR" "请重新选择订阅方案") after the signed-in check, before sending.
void checkout(CloudAuth& cloud, const std::string& price_id, const std::string& request_id, const Opener& open);
void manage(CloudAuth& cloud, const Opener& open);
void cancel_checkout(CloudAuth& cloud);

}  // namespace halvesta::cloud::billing
