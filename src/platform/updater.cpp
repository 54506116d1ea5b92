/*
 * Reads an update feed, picks the build for the configured target, downloads it and puts it in
 * place of the installed file. The calls run in the order check(), download(), install(): the
 * offer from check() goes to download(), which leaves the bytes in verified_ for install() to
 * write out. Feed and build both come in through fetch(), so the address rule, size limit and
 * status check cover them alike. Having no newer version is an empty result, while a failed step
 * throws.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "base/json.h"
#include "platform/browser.h"

namespace halvesta::platform {

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    // The test also steps over the dot, so the next number starts right after it.
    if (i > 0 && (pos >= text.size() || text[pos++] != '.')) return std::nullopt;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Refuses an empty run, as in "1..2", and a leading zero: "0" passes with length one, "01"
    // does not.
    if (pos == start || (pos - start > 1 && text[start] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, *parts[i]);
    // The run holds digits only, so this catches a number too large for 64 bits, such as
    // 18446744073709551616.
    if (ec != std::errc() || end != text.data() + pos) return std::nullopt;
  }
  // Text left after the third number is refused, so "1.2.3-beta" is no version.
  if (pos != text.size()) return std::nullopt;
  return v;
}

namespace {

// The result refers into `obj`, which must outlive it; check() copies it into the UpdateInfo at
// once.
const std::string& text_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) throw std::runtime_error(std::string("update feed lacks \"") + key + "\"");
  return it->get_ref<const std::string&>();
}

}  // namespace

bool verify_signature(std::string_view public_key_b64, std::string_view data, std::string_view signature_b64) {
  auto pem = base::base64_decode(public_key_b64);
  auto signature = base::base64_decode(signature_b64);
  if (!pem || !signature || signature->size() != 64) return false;
  // The BIO reads the decoded PEM text in place without copying it, so `pem` has to live longer
  // than `bio`.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  // A PEM text can hold other kinds of key, such as RSA; those are refused before any verification
  // starts.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 hashes the message itself, which is also why
  // the data goes in with one call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool Updater::address_allowed(std::string_view url) const {
  if (url.substr(0, 8) == "https://") return is_openable_url(url);
  return options_.allow_loopback_http && url.substr(0, 17) == "http://127.0.0.1:" && is_openable_url(url);
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  base::http::ClientOptions http;
  http.protocols = options_.allow_loopback_http ? "https,http" : "https";
  client_ = std::make_shared<base::http::Client>(std::move(http));
}

std::string Updater::fetch(const std::string& url, std::size_t max_bytes, long timeout_seconds) {
  if (!address_allowed(url)) throw std::runtime_error("update address refused: not an https address");
  base::http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(timeout_seconds);
  base::http::Response answer;
  try {
    answer = client_->fetch(request, max_bytes);
  } catch (const base::http::HttpError& e) {
    if (e.failure() == base::http::Failure::TooLarge) throw std::runtime_error("update download too large");
    throw std::runtime_error(std::string("update request failed: ") + e.what());
  }
  // Only 200 counts as success; an empty 204 or a redirect answer must not pass for a feed or a
  // build.
  if (answer.status != 200)
    throw std::runtime_error("update request failed with HTTP status " + std::to_string(answer.status));
  // A member of a local is not moved implicitly on return; without the move a build of hundreds of
  // megabytes would be copied.
  return std::move(answer.body);
}

std::optional<UpdateInfo> Updater::check() {
  json::Value feed;
  try {
    // The feed may take up to 1 MiB and 30 seconds.
    feed = json::parse(fetch(options_.endpoint, 1 << 20, 30));
  } catch (const json::JsonError& e) {
    throw std::runtime_error(std::string("update feed is not valid JSON: ") + e.what());
  }
  if (!feed.is_object()) throw std::runtime_error("update feed is not a JSON object");
  UpdateInfo info;
  info.version = text_member(feed, "version");
  auto offered = parse_semver(info.version);
  auto current = parse_semver(options_.current_version);
  if (!offered) throw std::runtime_error("update feed offers an invalid version");
  // Numbers are compared, not text, so 1.10.0 is newer than 1.9.0. This comes before the platform
  // lookup: a feed without a newer version need not have a build for this target.
  if (!current || *offered <= *current) return std::nullopt;
  info.current_version = options_.current_version;
  // Notes and date are optional; a missing one or one of another type leaves the field empty.
  if (auto it = feed.find("notes"); it != feed.end() && it->is_string()) info.notes = *it;
  if (auto it = feed.find("pub_date"); it != feed.end() && it->is_string()) info.pub_date = *it;
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(options_.target) ||
      !(*platforms)[options_.target].is_object()) {
    throw std::runtime_error("update feed has no build for " + options_.target);
  }
  const auto& build = (*platforms)[options_.target];
  info.url = text_member(build, "url");
  info.signature = text_member(build, "signature");
  // fetch() tests the address again, but refusing it here keeps check() from returning an offer
  // that download() would reject.
  if (!address_allowed(info.url)) throw std::runtime_error("update address refused: not an https address");
  return info;
}

void Updater::download(const UpdateInfo& update) {
  // Dropped first, so that a failed download cannot leave an earlier build for install() to use.
  verified_.reset();
  // The limit is 512 MiB and ten minutes.
  std::string bytes = fetch(update.url, std::size_t{512} << 20, 600);
  if (!verify_signature(options_.public_key, bytes, update.signature)) {
    throw std::runtime_error("update signature verification failed");
  }
  verified_ = std::move(bytes);
}

void Updater::install() {
  if (!verified_) throw std::runtime_error("no verified update has been downloaded");
  std::filesystem::path target = options_.install_path;
  std::filesystem::path temp = target;
  // Appends to the file name, so "app" becomes "app.update" in the same folder; rename() cannot
  // cross file systems.
  temp += ".update";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) throw std::runtime_error("cannot write the update: " + std::string(std::strerror(errno)));
  const std::string& bytes = *verified_;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    // write() may take only part of the bytes, so the loop goes on from `done`; an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The mode given to open() is cut by the umask and ignored for a file that already existed,
  // hence fchmod(). The sync comes before the rename so that the target name does not point to
  // data not yet on disk.
  ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  // close() stands first so that it runs even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    // Copied before unlink(), which may change errno.
    std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot install the update: " + reason);
  }
  verified_.reset();
}

}  // namespace halvesta::platform
