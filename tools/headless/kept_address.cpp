/*
 * Turns the small JSON file that carries a port, page key and host list from one start to the next
 * into a checked KeptAddress, and writes it back. Reading goes through the private-file layer
 * first and the parser second, and a file failing either yields a reason instead of an address.
 * Writing replaces the whole file and reports failure by exception.
 */
#include "kept_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/json.h"

namespace halvesta::headless {
namespace fs = std::filesystem;

namespace {

// Ample for a full file: 16 hosts of at most 15 characters, a 64-character key and a port come to
// a few hundred bytes.
constexpr std::size_t kMaxFileSize = 4096;

bool is_token(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A loopback address other than 127.0.0.1, written as a start writes one ("127.a.b.c").
bool is_kept_host(const std::string& text) {
  // The octet tests need host byte order, hence ntohl. Comparing with the re-printed form also
  // refuses text with a NUL inside, which c_str() would cut short.
  in_addr addr{};
  char canonical[INET_ADDRSTRLEN] = {};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127 &&
         ntohl(addr.s_addr) != INADDR_LOOPBACK && ::inet_ntop(AF_INET, &addr, canonical, sizeof canonical) &&
         text == canonical;
}

// {"port", "key", "hosts"}; an older start's {"port", "key"} keeps no hosts, and {"port", "token"}
// gives the port alone (its token is no key: it was in the pages' addresses).
std::optional<KeptAddress> parse_address(const std::string& text) {
  try {
    const json::Value value = json::parse(text);
    if (!value.is_object() || !value.contains("port")) return std::nullopt;
    const bool keyed = value.contains("key");
    const bool hosted = keyed && value.contains("hosts");
    // The exact member count refuses unknown extras: port, token and hosts make three where two
    // are expected.
    if ((!keyed && !value.contains("token")) || value.size() != (hosted ? 3u : 2u)) return std::nullopt;
    const std::uint64_t port = json::get_uint64(value["port"]);
    const std::string& secret = json::get_string(value[keyed ? "key" : "token"]);
    if (port == 0 || port > 65535 || !is_token(secret)) return std::nullopt;
    KeptAddress out{static_cast<int>(port), keyed ? secret : std::string(), {}};
    if (hosted) {
      out.hosts = json::get_strings(value["hosts"]);
      if (out.hosts.size() > kKeptHosts || !std::all_of(out.hosts.begin(), out.hosts.end(), is_kept_host))
        return std::nullopt;
    }
    return out;
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

KeptRead read_kept_address(const fs::path& file) {
  PrivateRead read = read_private_file(file, kMaxFileSize);
  KeptRead out;
  out.existed = read.existed;
  out.writable = read.writable;
  out.refused = std::move(read.refused);
  // The condition also fills out.address. The size refusal is matched by its wording, so that text
  // must stay the same as read_private_file's.
  if (out.refused == "it is too large" || (read.text && !(out.address = parse_address(*read.text))))
    out.refused = "it holds no address";
  return out;
}

// The caller keeps hosts within kKeptHosts, since one more makes the next read refuse the whole
// file, key included.
void keep_address(const fs::path& file, const KeptAddress& address) {
  json::Ordered body = json::ordered_object(3);
  body["port"] = address.port;
  body["key"] = address.key;
  body["hosts"] = address.hosts;
  replace_private_file(file, json::write(body) + "\n");
}

void replace_private_file(const fs::path& file, const std::string& text) {
  try {
    platform::put_private_file(file, text);
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot keep " + file.string() + ": " + std::strerror(e.code().value()));
  }
}

}  // namespace halvesta::headless
