/*
 * Decides which capabilities a model at an endpoint is taken to have. resolve() uses a profile
 * file when the environment names one and the table in builtin() otherwise; a bad file throws and
 * does not fall back to the table. A file passes through from_file() for reading, parse_profile()
 * for its shape and validate() for its match with the endpoint and model in use. Capability lists
 * go through as_set(), so order and repeats in the input do not alter a profile's digest.
 */
#include "policy/capabilities.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "store/domain.h"

namespace halvesta::agent::policy {
namespace {

// A file of exactly 16384 bytes is still accepted.
constexpr std::size_t kMaxProfileBytes = 16384;

AppError file_error() {
  return AppError("MODEL_CAPABILITY_MISSING", "模型能力配置无效或与当前端点/模型不符；请由部署端检查后重启，未使用默认配置代替");
}

std::optional<Capability> parse_capability(std::string_view text) {
  // Searches by way of name(), so the spellings read and written cannot drift apart.
  for (Capability c : kAllCapabilities)
    if (name(c) == text) return c;
  return std::nullopt;
}

// Returns the capabilities in the order of kAllCapabilities, each once: a list naming ToolCalling
// twice yields it a single time.
std::vector<Capability> as_set(const std::vector<Capability>& caps) {
  std::vector<Capability> out;
  for (Capability c : kAllCapabilities)
    for (Capability given : caps)
      if (given == c) {
        out.push_back(c);
        break;
      }
  return out;
}

// The four members exactly, of their kinds; anything else throws.
CapabilityProfile parse_profile(std::string_view bytes) {
  const json::Value v = json::parse(bytes);  // duplicates and trailing text refused
  // Four members here and all four names found below leave no room for an unknown one.
  if (!v.is_object() || v.size() != 4) throw file_error();
  for (const char* key : {"version", "endpointSha256", "modelId", "capabilities"})
    if (!v.contains(key)) throw file_error();
  const json::Value& version = v["version"];
  if (!version.is_number_integer()) throw file_error();
  if (!v["endpointSha256"].is_string() || !v["modelId"].is_string() || !v["capabilities"].is_array())
    throw file_error();
  CapabilityProfile p;
  // The two number kinds are tested apart because an unsigned value beyond the signed 64-bit range
  // would not survive a signed read. Accepted are 0 to 4294967295; -1 is refused.
  if (version.is_number_unsigned() ? version.get<std::uint64_t>() > 0xFFFFFFFFu
                                   : version.get<std::int64_t>() < 0 || version.get<std::int64_t>() > 0xFFFFFFFFLL)
    throw file_error();
  p.version = static_cast<std::uint32_t>(version.get<std::int64_t>());
  p.endpointSha256 = v["endpointSha256"].get<std::string>();
  p.modelId = v["modelId"].get<std::string>();
  std::vector<Capability> caps;
  for (const json::Value& c : v["capabilities"]) {
    if (!c.is_string()) throw file_error();
    const std::optional<Capability> cap = parse_capability(c.get_ref<const std::string&>());
    if (!cap) throw file_error();
    caps.push_back(*cap);
  }
  p.capabilities = as_set(caps);
  return p;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view name(Capability c) {
  switch (c) {
    case Capability::Vision: return "vision";
    case Capability::ToolCalling: return "tool_calling";
    case Capability::StructuredOutput: return "structured_output";
    // Leaves the switch for the return below, so the function returns a name on every path.
    case Capability::InstructionFollowing: break;
  }
  return "instruction_following";
}

// The JSON is built by hand because the digest depends on its exact bytes: member order, missing
// spaces and capability order. A change to any of them changes the digest of every profile.
std::string CapabilityProfile::sha256() const {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"endpointSha256\":";
  json::append_string(out, endpointSha256);
  out += ",\"modelId\":";
  json::append_string(out, modelId);
  out += ",\"capabilities\":[";
  bool first = true;
  for (Capability c : as_set(capabilities)) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, name(c));
  }
  out += "]}";
  return base::sha256_hex(out);
}

std::vector<std::string> CapabilityProfile::names() const {
  std::vector<std::string> out;
  for (Capability c : as_set(capabilities)) out.emplace_back(name(c));
  return out;
}

std::string normalize_endpoint(std::string_view endpoint) {
  std::string_view t = base::trim_unicode(endpoint);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string endpoint_sha256(std::string_view endpoint) { return base::sha256_hex(normalize_endpoint(endpoint)); }

CapabilityProfile declared(std::string_view endpoint, std::string_view model, const std::vector<Capability>& caps) {
  return CapabilityProfile{1, endpoint_sha256(endpoint), std::string(model), as_set(caps)};
}

// The endpoint is compared by digest after normalizing, so a trailing slash makes no difference. A
// blank model name is refused even when the profile holds the same blank name.
void validate(const CapabilityProfile& p, std::string_view endpoint, std::string_view model) {
  if (p.version != 1 || p.endpointSha256 != endpoint_sha256(endpoint) || p.modelId != model ||
      base::trim_unicode(model).empty())
    throw file_error();
}

CapabilityProfile from_file(const std::filesystem::path& path, std::string_view endpoint, std::string_view model) {
  struct stat st {};
  // Tested before open(), which could block on a named pipe.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw file_error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw file_error();
  std::string bytes;
  // The path may have come to name something else since stat(), so the opened file itself is
  // tested again.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && bytes.size() <= kMaxProfileBytes) {
    char buf[4096];
    // Reads at most one byte past the limit, 16385 in all, which is enough to tell a file that is
    // too large from one that just fits.
    const std::size_t want = std::min(sizeof buf, kMaxProfileBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || bytes.size() > kMaxProfileBytes) throw file_error();
  CapabilityProfile p;
  try {
    p = parse_profile(bytes);
  } catch (const json::JsonError&) {
    // Broken JSON is reported with the same error as a wrong profile, so callers handle one kind
    // of failure.
    throw file_error();
  }
  validate(p, endpoint, model);
  return p;
}

ResolvedProfile builtin(std::string_view endpoint, std::string_view model) {
  const std::string e = normalize_endpoint(endpoint);
  const std::vector<Capability> all(std::begin(kAllCapabilities), std::end(kAllCapabilities));
  // All but Vision, for the model families below that are matched by prefix.
  const std::vector<Capability> text_only = {Capability::ToolCalling, Capability::StructuredOutput,
                                             Capability::InstructionFollowing};
  // The second member records what the entry rests on. Endpoints must equal a known base address
  // after normalizing; there is no default for an unknown pair.
  if (e == kDeepSeekBaseUrl && model == "deepseek-flash") return {declared(e, model, all), "local_protocol_smoke"};
  if (e == kOpenAiBaseUrl && (model == "gpt-4o-mini" || model == "gpt-4o-mini-2024-07-18"))
    return {declared(e, model, all), "official_documentation"};
  if (e == kAnthropicBaseUrl && starts_with(model, "claude-")) return {declared(e, model, text_only), "official_documentation"};
  if (e == kGeminiBaseUrl && starts_with(model, "gemini-")) return {declared(e, model, text_only), "official_documentation"};
  throw AppError("MODEL_CAPABILITY_MISSING", "当前端点与模型缺少可信能力配置；请由部署端配置后重启，任务不会自动切换服务方");
}

ResolvedProfile resolve(std::string_view endpoint, std::string_view model) {
  // getenv() needs a terminated string, which a string view does not promise, hence the copy. A
  // variable set to an empty text still selects the file branch and fails there.
  if (const char* path = std::getenv(std::string(kProfileVariable).c_str()))
    return {from_file(path, endpoint, model), "operator_declaration"};
  return builtin(endpoint, model);
}

}  // namespace halvesta::agent::policy
