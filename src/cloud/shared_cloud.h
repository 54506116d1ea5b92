#pragma once
// Promotion of a local project into the signed-in user's own shared cloud workspace, and the
// read-only views of a promotion: the sharing status, the review link and the author memories.
// The shared-service calls have their own HTTP client, 30-second limit, 2 MiB answer cap and
// error words that say what became of the project's freeze; the account service's client is used
// only for the verified token (by the caller). It drives the promotion rows of the promotion gate
// (engine/promotion), a layer below the cloud account layer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/client.h"
#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::shared_cloud {

inline constexpr std::size_t kAnswerLimit = 2'097'152;
inline constexpr std::chrono::seconds kRequestTime{30};

// The one argument of "share_project" (camel-case keys, or an array of the six values in order).
struct ShareRequest {
  std::string projectId;
  std::int64_t expectedRevision = 0;
  std::string baseUrl;
  std::string webUrl;
  std::string action;  // "resume" or "abort", compared exactly
  bool previewUploadAuthorized = false;
};
// Throws json::JsonError ("missing field `x`", a wrong type) for the command channel.
ShareRequest read_request(const json::Value& value);

// A bare origin: https, or http on "localhost", "127.0.0.1" or "[::1]"; no credentials, query,
// fragment or path other than "/". Answers scheme "://" host [":" port], without a trailing slash.
std::string endpoint(std::string_view address);

// The error of an exchange that got no answer (connection, TLS, time-out before the headers).
AppError network();

// One answer read to JSON: at most `kAnswerLimit` bytes; JSON whatever the status; a status
// outside 200–299 gives the cloud's `error`.`code` (a text) or "CLOUD_REJECTED".
json::Value response(long status, std::string_view body);

// One shared-service exchange with `client` (its failures mapped as `network` and the answer cap
// say) read through `response`.
json::Value exchange(const base::http::Client& client, const base::http::Request& request,
                     const std::string& method = {});

// The client of one operation: no redirects, 30 seconds per request. "CLOUD_CONFIG"
// "HTTP 客户端创建失败" when it cannot be built.
std::unique_ptr<base::http::Client> make_client();

// The checked state change of a promotion: a change to the state it already has is done without
// writing; otherwise `agent::advance`.
json::Value transition(const store::Store& store, std::string_view promotion_id, std::string_view target,
                       const std::optional<std::string>& receipt = std::nullopt);

// The preview re-encoding `share` uploads; none means the images module's `preview_bytes`.
struct ShareHooks {
  std::function<std::string(const std::string& preview_path)> preview;
};

// The promotion workflow for a token already verified for the request's `baseUrl`, under the one
// process-wide sharing lock. Answers the sharing status.
json::Value share(const store::Store& store, const std::string& token, const ShareRequest& request,
                  const ShareHooks& hooks = {});

// {"authority", "project_id", and for the newest pending, uploading, verifying or completed row
// "promotionId", "remote", "state"}, keys in ascending order.
json::Value status(const store::Store& store, std::string_view project_id);

// The review link of a shared project, rebuilt from the stored record and checked against it.
std::string review_link(const json::Value& status);

// The service origin and cloud project id of a shared project's author memories.
std::pair<std::string, std::string> author_memory_binding(const store::Store& store, std::string_view project_id);

// The author memories the project's review service holds: its JSON array, unchanged.
json::Value author_memories(const store::Store& store, std::string_view project_id, const std::string& token);

}  // namespace halvesta::agent::shared_cloud
