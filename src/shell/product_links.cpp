/*
 * Maps a fixed name to a fixed address and hands it to the system browser; an open that fails
 * becomes an `AppError`.
 */
#include "shell/product_links.h"

#include "store/domain.h"

namespace halvesta::shell::product_links {

std::optional<ProductLink> parse(std::string_view text) {
  // The comparison is exact, so "Website" gives nothing.
  if (text == "website") return ProductLink::Website;
  if (text == "instagram") return ProductLink::Instagram;
  if (text == "plugins") return ProductLink::Plugins;
  return std::nullopt;
}

std::string_view url_of(ProductLink link) {
  switch (link) {
    case ProductLink::Website:
      return "https://corvalen.app/";
    case ProductLink::Instagram:
      return "https://www.instagram.com/corvalen.app/";
    case ProductLink::Plugins:
      return "https://corvalen.app/plugins/";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "https://corvalen.app/";
}

void open_system_url(platform::BrowserOpener& browser, const std::string& url) {
  if (!platform::open_url(browser, url)) throw AppError("BROWSER_OPEN_FAILED", "无法打开系统浏览器，请重试");
}

void open_product_link(platform::BrowserOpener& browser, ProductLink link) {
  open_system_url(browser, std::string(url_of(link)));
}

}  // namespace halvesta::shell::product_links
