#include "shell/lib.h"

#include "agent/lifecycle.h"
#include "images/image_pipeline.h"
#include "platform/paths.h"

#include <optional>
#include <system_error>

#include "import/seed_demo.h"

namespace halvesta::shell {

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
    cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, platform::kApplicationIdentifier);
  } catch (const AppError& e) {
    throw StartupError(e.message());
  }
  cloud->set_avatar_cache(cache_dir / "avatars");
  cloud->set_device_file(data_root / "cloud-device-id");
  agent::AgentEngine engine = agent::AgentEngine::hosted(*store, cloud);
  return Backend{std::move(cloud), std::move(engine), std::move(*store), cache_dir};
}

Backend& start_up(std::optional<Backend>& backend, const std::filesystem::path& data_root,
                  const StartupHooks& hooks) {
  backend.emplace(start_core(data_root, hooks.allow_cache));
  if (hooks.wire) hooks.wire(*backend);
  hooks.spawn([store = backend->store, cache = backend->cache_dir] { images::sweep_cache_at_startup(store, cache); });
  return *backend;
}

}  // namespace halvesta::shell
