#pragma once
// What one model may do at one endpoint. A capability is never inferred from a provider's name: a
// model has it only when a profile grants it, read from the operator's file named by
// "CORVALEN_AI_CAPABILITY_PROFILE" or, only without that variable, from a small built-in table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::agent::policy {

enum class Capability { Vision, ToolCalling, StructuredOutput, InstructionFollowing };

inline constexpr Capability kAllCapabilities[] = {Capability::Vision, Capability::ToolCalling,
                                                  Capability::StructuredOutput, Capability::InstructionFollowing};

std::string_view name(Capability c);

struct CapabilityProfile {
  std::uint32_t version = 1;
  std::string endpointSha256;
  std::string modelId;
  std::vector<Capability> capabilities;  // a set, held in the order of `Capability`
  bool operator==(const CapabilityProfile&) const = default;
  // SHA-256 of {"version","endpointSha256","modelId","capabilities"} written compactly in this order.
  std::string sha256() const;
  // The JSON names of the capabilities, in order.
  std::vector<std::string> names() const;
};

// A profile and where it came from: "operator_declaration", "official_documentation" or
// "local_protocol_smoke".
struct ResolvedProfile {
  CapabilityProfile profile;
  std::string source;
};

inline constexpr std::string_view kProfileVariable = "CORVALEN_AI_CAPABILITY_PROFILE";

// The vendors' API roots: the providers' default base URLs and the built-in table's endpoints.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com";

// The endpoint without surrounding white space and trailing "/".
std::string normalize_endpoint(std::string_view endpoint);
std::string endpoint_sha256(std::string_view endpoint);

CapabilityProfile declared(std::string_view endpoint, std::string_view model, const std::vector<Capability>& caps);
// "MODEL_CAPABILITY_MISSING" (the file message) unless the profile is version 1 for exactly this
// endpoint and a non-blank model.
void validate(const CapabilityProfile& profile, std::string_view endpoint, std::string_view model);
CapabilityProfile from_file(const std::filesystem::path& path, std::string_view endpoint, std::string_view model);
ResolvedProfile builtin(std::string_view endpoint, std::string_view model);
// The operator file when the variable is present (whatever its value), else the built-in table.
ResolvedProfile resolve(std::string_view endpoint, std::string_view model);

}  // namespace halvesta::agent::policy
