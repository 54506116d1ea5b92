#include "shell/lib.h"

#include "agent/lifecycle.h"
#include "base/text.h"
#include "platform/paths.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "import/seed_demo.h"

namespace halvesta::shell {

namespace {

// The official origin, or the trimmed value of "CORVALEN_CLOUD_ORIGIN" when it is set and not
// empty; either passes the client's origin check.
std::string cloud_origin() {
  const char* value = std::getenv(std::string(cloud::kCloudOriginVariable).c_str());
  const std::string_view trimmed = value ? base::trim_unicode(value) : std::string_view();
  return std::string(trimmed.empty() ? cloud::kOfficialOrigin : trimmed);
}

}  // namespace

Backend start_core(const std::filesystem::path& data_root,
                   const std::function<void(const std::filesystem::path& cache_dir)>& allow_cache) {
  const std::filesystem::path cache_dir = data_root / "cache";
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) throw StartupError(AppError::os_error_text(ec.value()));
  std::optional<store::Store> store;
  try {
    store.emplace(store::Store::open(data_root / store::kDatabaseFileName));
  } catch (const AppError& e) {
    throw StartupError(e.message());
  }
  if (allow_cache) {
    try {
      allow_cache(cache_dir);
    } catch (const std::exception& e) {
      throw StartupError(e.what());
    }
  }
  try {
    agent::recover(*store);
    import::ensure_demo(*store, platform::resource_dir() / "demo", cache_dir);
  } catch (const AppError& e) {
    throw StartupError(e.message());
  }
  std::shared_ptr<cloud::CloudAuth> cloud;
  try {
    cloud = cloud::CloudAuth::create(cloud_origin(), platform::kApplicationIdentifier);
  } catch (const AppError& e) {
    throw StartupError(e.message());
  }
  cloud->set_avatar_cache(cache_dir / "avatars");
  cloud->set_device_file(data_root / "cloud-device-id");
  agent::AgentEngine engine = agent::AgentEngine::hosted(*store, cloud);
  return Backend{std::move(cloud), std::move(engine), std::move(*store), cache_dir};
}

}  // namespace halvesta::shell
