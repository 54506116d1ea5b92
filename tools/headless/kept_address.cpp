#include "kept_address.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/json.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "platform/private_folders.h"

namespace halvesta::headless {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileSize = 4096;

bool is_token(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Why `st` is not fit to hold the secret, or empty: it must be the user's own and closed to others.
std::string unfit(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) return std::string(what) + " belongs to another user";
  if ((st.st_mode & 077) != 0) return std::string(what) + " is open to other users";
  return {};
}

// A loopback address other than 127.0.0.1, written as a start writes one ("127.a.b.c").
bool is_kept_host(const std::string& text) {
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

PrivateRead read_private_file(const fs::path& file, std::size_t max_size) {
  PrivateRead out;
  const fs::path folder = file.parent_path();
  std::error_code ec;  // the levels made are the user's alone; an existing folder is checked below as it is
  platform::ensure_private_directory(folder, 0, ec);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.writable = false;
    out.refused = "the folder " + folder.string() + " cannot be made";
    return out;
  }
  if (std::string why = unfit(st, "the folder"); !why.empty()) {
    // Another user could swap the file in such a folder: nothing is read from it or kept in it.
    out.existed = true;
    out.writable = false;
    out.refused = why + ": " + folder.string();
    return out;
  }
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return out;
    out.existed = true;
    out.refused = errno == ELOOP ? "it is a symbolic link" : "it cannot be read";
    return out;
  }
  out.existed = true;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.refused = "it is not a regular file";
    return out;
  }
  if (std::string why = unfit(st, "the file"); !why.empty()) {
    out.refused = why;
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    out.refused = "it is too large";
    return out;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    out.refused = "it cannot be read";
    return out;
  }
  out.text = std::move(text);
  return out;
}

KeptRead read_kept_address(const fs::path& file) {
  PrivateRead read = read_private_file(file, kMaxFileSize);
  KeptRead out;
  out.existed = read.existed;
  out.writable = read.writable;
  out.refused = std::move(read.refused);
  if (out.refused == "it is too large" || (read.text && !(out.address = parse_address(*read.text))))
    out.refused = "it holds no address";
  return out;
}

void keep_address(const fs::path& file, const KeptAddress& address) {
  json::Ordered body = json::ordered_object(3);
  body["port"] = address.port;
  body["key"] = address.key;
  body["hosts"] = address.hosts;
  replace_private_file(file, json::write(body) + "\n");
}

void replace_private_file(const fs::path& file, const std::string& text) {
  fs::path temporary = file;
  temporary += ".";
  temporary += base::uuid_v4();
  temporary += ".tmp";
  const auto failed = [&](int err) {
    ::unlink(temporary.c_str());
    return std::runtime_error("cannot keep " + file.string() + ": " + std::strerror(err));
  };
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw failed(errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0) {
    const int err = errno ? errno : EIO;
    throw failed(err);
  }
  fd.reset();
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw failed(errno);
  // The rename itself survives a crash once the folder is flushed (best effort).
  if (base::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
}

}  // namespace halvesta::headless
