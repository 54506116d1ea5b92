#pragma once
// The maker's pages the interface can open by name ("open_product_link"); the interface never
// supplies an address.
#include <optional>
#include <string>
#include <string_view>

#include "platform/browser.h"

namespace halvesta::shell::product_links {

enum class ProductLink { Website, Instagram, Plugins };

// "website", "instagram" or "plugins"; any other text gives nothing.
std::optional<ProductLink> parse(std::string_view text);
std::string_view url_of(ProductLink link);

// Hands the URL to the system browser; "BROWSER_OPEN_FAILED" "无法打开系统浏览器，请重试" when it
// could not be opened.
void open_system_url(platform::BrowserOpener& browser, const std::string& url);

// "open_product_link": maps the link to its page and opens it.
void open_product_link(platform::BrowserOpener& browser, ProductLink link);

}  // namespace halvesta::shell::product_links
