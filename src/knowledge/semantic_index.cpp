/*
 * Stores a project's sentence vectors in one JSON file, wrapped in an envelope with a SHA-256
 * checksum of its data. load examines the path, answers from the in-memory Verified store when the
 * file's identity is unchanged, and otherwise reads, parses, validates and checks the file before
 * keeping it. publish loads the current index, merges new entries into it and hands the whole to
 * write, which replaces the file through a temporary one and a rename. Reading and writing go
 * through the same valid and checksum functions, so a change to the format must be made on both
 * sides. The Verified store is shared by all threads and guarded by its own mutex.
 */
#include "knowledge/semantic_index.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/file_read.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "platform/private_folders.h"
#include "store/db.h"
#include "store/domain.h"

namespace halvesta::agent::knowledge::semantic_index {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(IoKind kind, const std::string& text) { throw IoError(kind, text); }
// ENOENT gets a kind of its own because load reports a missing file as "miss" rather than as a
// failure.
[[noreturn]] void fail_errno(const std::string& what, int err) {
  fail(err == ENOENT ? IoKind::NotFound : IoKind::Other, what + ": " + std::strerror(err));
}

// Only lower-case digits pass. envelope_text relies on this when it writes keys and photos without
// escaping them.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// lstat, throwing the error.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) fail_errno("cannot examine " + p.string(), errno);
  return st;
}

// Since lstat does not follow links, a symbolic link to a directory is refused too.
void require_directory(const fs::path& p) {
  const struct stat st = lstat_of(p);
  if (!S_ISDIR(st.st_mode)) fail(IoKind::InvalidInput, p.string() + " is not a directory");
}

// The cache directory and the database directory of a file path.
std::pair<fs::path, fs::path> parents(const fs::path& file) {
  const fs::path cache = file.parent_path();
  const fs::path database = cache.parent_path();
  // For /p/db/cache/x.json the result is /p/db/cache and /p/db. A bare x.json has an empty parent,
  // and for /x.json both parents are the root, so both are refused.
  if (cache.empty() || database.empty() || cache == file || database == cache)
    fail(IoKind::InvalidInput, "the index file has no cache and database directory");
  return {cache, database};
}

void append_u32(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- The strict reader of the envelope: members named in the tables only, each once. ----
class Reader {
 public:
  // Holds only a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : t_(text) {}

  // Accepts checksum and data in either order and hands the stored checksum out unchecked;
  // read_text compares it once the data has been validated.
  Index envelope(std::string& checksum) {
    Index index;
    bool has_checksum = false, has_data = false;
    object([&](const std::string& key) {
      if (key == "checksum") {
        checksum = string();
        has_checksum = true;
      } else if (key == "data") {
        index = data();
        has_data = true;
      } else {
        bad("unknown member " + key);
      }
    });
    if (!has_checksum || !has_data) bad("missing member");
    ws();
    if (p_ != t_.size()) bad("text after the envelope");
    return index;
  }

 private:
  [[noreturn]] void bad(const std::string& why) { fail(IoKind::InvalidData, "semantic index: " + why); }

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  // Skips white space but does not consume the character. At the end of the text it is false, so
  // expect fails there instead of reading on.
  bool peek(char c) {
    ws();
    return p_ < t_.size() && t_[p_] == c;
  }
  void expect(char c) {
    if (!peek(c)) bad(std::string("expected ") + c);
    ++p_;
  }

  // The callback must consume exactly the member's value, because the loop then expects a comma or
  // the closing brace. A comma before the brace fails, as the next key must open with a quote.
  // Nesting is bounded by the fixed set of callbacks, not by the input.
  template <class F>
  void object(F&& member) {
    expect('{');
    std::set<std::string> seen;
    if (peek('}')) {
      ++p_;
      return;
    }
    while (true) {
      ws();
      std::string key = string();
      // Refusing repeats here is also what lets profile and entry check completeness with a plain
      // counter.
      if (!seen.insert(key).second) bad("repeated member " + key);
      expect(':');
      member(key);
      if (peek(',')) {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }
  // After a comma another element is demanded, so "[1,]" fails inside the element reader.
  template <class F>
  void array(F&& element) {
    expect('[');
    if (peek(']')) {
      ++p_;
      return;
    }
    while (true) {
      element();
      if (peek(',')) {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }

  // Raw bytes are copied as they come, and the decoded text is checked for UTF-8 once at the end.
  std::string string() {
    expect('"');
    std::string out;
    while (true) {
      if (p_ >= t_.size()) bad("unterminated string");
      const char c = t_[p_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) bad("control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= t_.size()) bad("unterminated escape");
      const char e = t_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") bad("lone surrogate");
            p_ += 2;
            const char32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) bad("lone surrogate");
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            bad("lone surrogate");
          }
          base::append_utf8(out, cp);
          break;
        }
        default: bad("bad escape");
      }
    }
    if (!base::is_valid_utf8(out)) bad("invalid UTF-8");
    return out;
  }
  char32_t hex4() {
    // Checked up front so that the loop can read four characters without testing for the end.
    if (p_ + 4 > t_.size()) bad("short escape");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else bad("bad escape");
    }
    return v;
  }

  // One number token by the JSON grammar; `integral` tells whether it had no fraction or exponent.
  std::string_view number(bool& integral) {
    ws();
    const std::size_t b = p_;
    integral = true;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[p_]))) bad("expected a number");
    // A leading zero stands alone: "012" yields the token "0", and the caller then fails on the
    // "1" where it expects a comma or a bracket.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      integral = false;
      ++p_;
      if (p_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[p_]))) bad("bad number");
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integral = false;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || !std::isdigit(static_cast<unsigned char>(t_[p_]))) bad("bad number");
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    return t_.substr(b, p_ - b);
  }
  std::uint32_t u32() {
    bool integral;
    const std::string_view tok = number(integral);
    std::uint32_t v = 0;
    // 1.0 and 1e3 are refused although their values are whole, and so is -0. The token is never
    // empty here, because number fails without a digit.
    if (!integral || tok.front() == '-') bad("expected an unsigned integer");
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) bad("integer out of range");
    return v;
  }
  float f32() {
    bool integral;
    const std::string_view tok = number(integral);
    // Read straight to single precision; out of its range is refused (it could not be finite).
    float f = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) bad("number out of range");
    return f;
  }
  // Consumes the word only on a match, so otherwise profile can read the same position as an
  // object.
  bool null() {
    ws();
    if (t_.substr(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  // version and entries must be present, while profile may be absent or null. Whether the values
  // fit together is left to valid.
  Index data() {
    Index index;
    bool v = false, e = false;
    object([&](const std::string& key) {
      if (key == "version") {
        index.version = u32();
        v = true;
      } else if (key == "profile") {
        if (!null()) index.profile = profile();
      } else if (key == "entries") {
        array([&] { index.entries.push_back(entry()); });
        e = true;
      } else {
        bad("unknown member " + key);
      }
    });
    if (!v || !e) bad("missing member");
    return index;
  }
  Profile profile() {
    Profile p;
    int seen = 0;
    object([&](const std::string& key) {
      if (key == "language") p.language = u32();
      else if (key == "revision") p.revision = u32();
      else if (key == "dimensions") p.dimensions = u32();
      else bad("unknown member " + key);
      ++seen;
    });
    // Repeated and unknown members have already failed, so a count of three means that each of the
    // three is present.
    if (seen != 3) bad("missing member");
    return p;
  }
  Entry entry() {
    Entry en;
    int seen = 0;
    object([&](const std::string& key) {
      if (key == "key") en.key = string();
      else if (key == "photo") en.photo = string();
      else if (key == "vector") {
        // Only a guess to save reallocations; the length is checked against the profile in valid.
        en.vector.reserve(512);
        array([&] { en.vector.push_back(f32()); });
      } else {
        bad("unknown member " + key);
      }
      ++seen;
    });
    if (seen != 3) bad("missing member");
    return en;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// What tells one file's content from another's without reading it: the index is only ever
// replaced whole by a rename, so a new content is a new inode (and a new change time).
using FileIdentity = base::FileStamp;

FileIdentity identity_of(const struct stat& st) { return base::file_stamp(st); }

// The indexes last read and verified here, by path: a ranking over an unchanged file reuses the
// checked vectors instead of parsing and checking 256,000 numbers again. File times advance in
// coarse ticks, so an index is kept only once its change time is well in the past: a later
// change of the file, even in place, then shows as a later change time.
class Verified {
 public:
  std::optional<Index> find(const fs::path& file, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    const auto it = held_.find(file.string());
    // A changed file simply misses; its old record stays until keep replaces it or forget drops
    // it.
    if (it == held_.end() || !(it->second.first == id)) return std::nullopt;
    // Returns a copy, so publish can edit its index without altering the one held here.
    return it->second.second;
  }
  void keep(const fs::path& file, const FileIdentity& id, const Index& index) {
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
    // A file changed 30 ms ago is not kept, one changed 80 ms ago is. A change time ahead of the
    // clock gives a negative difference and is not kept either.
    if (now_ns - id.changed_ns <= kSettledNs) return;
    std::lock_guard lock(mu_);
    // With eight paths held, a ninth drops them all. That costs a fresh read later but never a
    // wrong answer.
    if (held_.size() >= kHeld && !held_.contains(file.string())) held_.clear();
    held_.insert_or_assign(file.string(), std::make_pair(id, index));
  }
  void forget(const fs::path& file) {
    std::lock_guard lock(mu_);
    held_.erase(file.string());
  }

 private:
  static constexpr std::size_t kHeld = 8;
  static constexpr std::int64_t kSettledNs = 50'000'000;  // several clock ticks
  std::mutex mu_;
  std::map<std::string, std::pair<FileIdentity, Index>> held_;
};

Verified& verified() {
  static Verified v;
  return v;
}

// The checks every read makes before opening: both directories real, the file regular and small.
struct stat checked_lstat(const fs::path& file) {
  const auto [cache, database] = parents(file);
  // A missing directory raises NotFound just like a missing file, so load answers "miss" for a
  // project whose cache was never made.
  require_directory(database);
  require_directory(cache);
  const struct stat before = lstat_of(file);
  if (!S_ISREG(before.st_mode)) fail(IoKind::InvalidInput, "the index is not a regular file");
  if (static_cast<std::uint64_t>(before.st_size) > kMaxFileBytes) fail(IoKind::InvalidData, "the index file is too large");
  return before;
}

std::string read_file(const fs::path& file, FileIdentity& identity) {
  const struct stat before = checked_lstat(file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno("cannot open the index", errno);
  struct stat opened {};
  // The path may have been swapped between lstat and open, and open follows links. Matching device
  // and inode proves that the descriptor belongs to the file examined above.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    ::close(fd);
    fail(IoKind::InvalidInput, "the index file was replaced while it was opened");
  }
  // Room for the size seen plus one byte, grown only if the file grew; never past the limit + 1.
  std::string text;
  // A 1000-byte file gets 1001 bytes of room, so after its content is read one byte is free and
  // the next read can report the end without growing the buffer.
  std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(before.st_size) + 1, kMaxFileBytes + 1);
  text.resize(room);
  std::size_t got = 0;
  while (true) {
    if (got == text.size()) {
      // A full buffer of limit + 1 bytes already proves that the file is too large, which is
      // reported after the descriptor is closed.
      if (text.size() > kMaxFileBytes) break;
      room = std::min<std::size_t>(text.size() * 2, kMaxFileBytes + 1);
      text.resize(room);
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      fail_errno("cannot read the index", err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The identity of what was read: a file changed while it was read is not kept as verified.
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && identity_of(after) == identity_of(opened);
  ::close(fd);
  if (got > kMaxFileBytes) fail(IoKind::InvalidData, "the index file is too large");
  text.resize(got);
  // A default identity is the sign to load that this content must not go into the Verified store.
  identity = same ? identity_of(opened) : FileIdentity{};
  return text;
}

}  // namespace

// Builds the path without asking whether the index exists. There is none when the database is not
// an existing regular file, or when a text is not UTF-8 and so has no place in the JSON key.
std::optional<fs::path> path_for(const fs::path& database, std::string_view project_id) {
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const fs::path parent = database.parent_path();
  if (parent.empty()) return std::nullopt;
  const std::string text = database.string();
  if (!base::is_valid_utf8(text) || !base::is_valid_utf8(project_id)) return std::nullopt;
  // Hashing a JSON object keeps the two parts apart: "ab" with "c" and "a" with "bc" would be the
  // same text if merely joined. The file name holds only the digest, so a slash in the project id
  // cannot change the directory.
  const json::Value key = {{"database", text}, {"project", std::string(project_id)}};
  return parent / "cache" / ("semantic-v1-" + base::sha256_hex(json::canonical(key)) + ".json");
}

std::optional<fs::path> path(const store::Store& store, std::string_view project_id) {
  return path_for(store.path(), project_id);
}

bool valid(const Index& index) {
  if (index.version != 1 || index.entries.size() > kMaxEntries) return false;
  // Without a profile there is no dimension to check vectors against, so only an empty index may
  // lack one.
  if (!index.profile) return index.entries.empty();
  const Profile& p = *index.profile;
  if ((p.language != 1 && p.language != 2) || p.revision == 0 || p.dimensions < 1 || p.dimensions > 1024) return false;
  // The views point into the entries' own strings, which do not change during this loop.
  std::set<std::string_view> keys;
  for (const Entry& e : index.entries) {
    // Keys must be unique, while several entries may share one photo.
    if (!is_hex64(e.key) || !is_hex64(e.photo) || !keys.insert(e.key).second) return false;
    if (e.vector.size() != p.dimensions) return false;
    bool nonzero = false;
    for (float v : e.vector) {
      if (!std::isfinite(v)) return false;
      if (v != 0.0f) nonzero = true;
    }
    // An all-zero vector has no direction, so no cosine could be computed from it.
    if (!nonzero) return false;
  }
  return true;
}

// Members are written in alphabetical order, unlike in the file. The digest thus depends on the
// values alone, not on the file's spacing or member order, and changing this text would make every
// stored index read as corrupt.
std::string checksum(const Index& index) {
  // The canonical text goes to the digest piece by piece rather than as one text of megabytes.
  base::Digest digest(base::DigestKind::Sha256);
  std::string out;
  // flush runs only after a whole entry, so the text can pass 64 KiB by that entry; the extra 32
  // KiB is room for it.
  out.reserve(96 * 1024);
  auto flush = [&] {
    if (out.size() < 64 * 1024) return;
    digest.update(out);
    out.clear();
  };
  out += "{\"entries\":[";
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const Entry& e = index.entries[i];
    if (i) out.push_back(',');
    out += "{\"key\":";
    json::append_string(out, e.key);
    out += ",\"photo\":";
    json::append_string(out, e.photo);
    out += ",\"vector\":[";
    for (std::size_t j = 0; j < e.vector.size(); ++j) {
      if (j) out.push_back(',');
      json::append_double(out, static_cast<double>(e.vector[j]));
    }
    out += "]}";
    flush();
  }
  out += "],\"profile\":";
  if (index.profile) {
    out += "{\"dimensions\":";
    append_u32(out, index.profile->dimensions);
    out += ",\"language\":";
    append_u32(out, index.profile->language);
    out += ",\"revision\":";
    append_u32(out, index.profile->revision);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"version\":";
  append_u32(out, index.version);
  out += "}";
  // Sends what the last flush left behind together with the profile and version.
  digest.update(out);
  return digest.finish_hex();
}

std::string envelope_text(const Index& index) {
  if (!valid(index)) fail(IoKind::InvalidData, "the semantic index is not valid");
  std::string out;
  // An estimate of 14 characters per number, not a limit: 500 entries of 512 dimensions reserve
  // 160 + 500 * (150 + 7168) = 3,659,160 bytes.
  out.reserve(160 + index.entries.size() * (150 + (index.profile ? index.profile->dimensions : 0) * 14));
  out += "{\"checksum\":\"" + checksum(index) + "\",\"data\":{\"version\":";
  append_u32(out, index.version);
  out += ",\"profile\":";
  if (index.profile) {
    out += "{\"language\":";
    append_u32(out, index.profile->language);
    out += ",\"revision\":";
    append_u32(out, index.profile->revision);
    out += ",\"dimensions\":";
    append_u32(out, index.profile->dimensions);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"entries\":[";
  char buf[32];
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const Entry& e = index.entries[i];
    if (i) out.push_back(',');
    // Key and photo need no escaping, because valid has just shown them to be plain hex.
    out += "{\"key\":\"" + e.key + "\",\"photo\":\"" + e.photo + "\",\"vector\":[";
    for (std::size_t j = 0; j < e.vector.size(); ++j) {
      if (j) out.push_back(',');
      // The shortest form that reads back as the same single-precision value.
      auto r = std::to_chars(buf, buf + sizeof buf, e.vector[j]);
      out.append(buf, r.ptr);
    }
    out += "]}";
  }
  out += "]}}";
  return out;
}

Index read_text(std::string_view text) {
  std::string stored;
  Index index = Reader(text).envelope(stored);
  if (!valid(index)) fail(IoKind::InvalidData, "the semantic index is not valid");
  // The digest is recomputed from the parsed values, so a number respelled from 1.5 to 1.50 still
  // matches, while a changed value does not.
  if (checksum(index) != stored) fail(IoKind::InvalidData, "the semantic index checksum differs");
  return index;
}

Loaded load(const std::optional<fs::path>& file) {
  // path_for gives no path when it cannot name an index, and that is reported like an unreadable
  // one.
  if (!file) return {Index{}, "unavailable"};
  try {
    // The path checks run on every load, even when a held copy is used, so a deleted file is a
    // "miss" at once.
    if (std::optional<Index> held = verified().find(*file, identity_of(checked_lstat(*file))))
      return {std::move(*held), "loaded"};
    FileIdentity identity;
    Index index = read_text(read_file(*file, identity));
    if (!(identity == FileIdentity{})) verified().keep(*file, identity, index);
    return {std::move(index), "loaded"};
  } catch (const IoError& e) {
    switch (e.kind()) {
      case IoKind::NotFound: return {Index{}, "miss"};
      // Covers bad JSON, failed validation, a differing checksum and a file over the size limit.
      case IoKind::InvalidData: return {Index{}, "corrupt"};
      default: return {Index{}, "unavailable"};
    }
  } catch (const std::exception&) {
    // Catches failures such as running out of memory, so callers get an empty index and a status
    // instead of an exception.
    return {Index{}, "unavailable"};
  }
}

void write(const fs::path& file, const Index& index) {
  if (!valid(index)) fail(IoKind::InvalidData, "the semantic index is not valid");
  const auto [cache, database] = parents(file);
  // The database directory must already exist; only the cache directory below it is created.
  require_directory(database);
  try {
    platform::ensure_private_directory(cache, 0);
  } catch (const fs::filesystem_error& e) {
    fail_errno("cannot create the cache directory", e.code().value());
  }
  struct stat st {};
  // Examined again after creation, since a link or another file may stand at that path.
  require_directory(cache);
  if (::lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail(IoKind::InvalidInput, "the index path is not a regular file");
  } else if (errno != ENOENT) {
    fail_errno("cannot examine the index", errno);
  }
  // The full text is built and measured before anything is created on disk, so an index that is
  // too large leaves the old file as it was.
  const std::string text = envelope_text(index);
  if (text.size() > kMaxFileBytes) fail(IoKind::InvalidData, "the semantic index is too large");

  // The held copy is about to be outdated. Should the write fail after this, the next load just
  // reads the old file again.
  verified().forget(file);
  fs::path temporary = file;
  // Turns name.json into name.<uuid>.tmp in the same directory, which keeps the rename within one
  // file system.
  temporary.replace_extension(base::uuid_v4() + ".tmp");
  // O_EXCL fails if the name already exists instead of writing into that file, and 0600 leaves
  // access to the owner alone.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("cannot create the temporary index", errno);
  int err = 0;
  for (std::size_t done = 0; done < text.size() && !err;) {
    // One call may write only part of the text, so the loop goes on from done. An interrupted call
    // leaves err at 0 and is repeated; other errors end the loop.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not point to content that
  // never reached the disk.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err && ::rename(temporary.c_str(), file.c_str()) != 0) err = errno;
  ::close(fd);
  // Every failure up to the rename leaves the previous index in place, and only the temporary file
  // is removed.
  if (err) {
    ::unlink(temporary.c_str());
    fail_errno("cannot write the index", err);
  }
}

std::size_t publish(const fs::path& file, const Profile& profile, std::vector<Entry> entries) {
  // The load status is ignored on purpose of the result: a missing, corrupt or unreadable index
  // counts as empty and is built anew from this batch.
  Index index = load(file).index;
  // Vectors of another language, revision or dimension cannot be compared with the new ones, so
  // they are all dropped.
  if (!index.profile || !(*index.profile == profile)) index.entries.clear();
  index.profile = profile;
  std::set<std::string> photos;
  for (const Entry& e : entries) photos.insert(e.photo);
  // A photo in the batch loses all its old entries: with three stored and one new, one remains.
  // Photos outside the batch keep theirs.
  std::erase_if(index.entries, [&](const Entry& e) { return photos.count(e.photo) > 0; });
  for (Entry& e : entries) index.entries.push_back(std::move(e));
  // New entries stand at the end, so the surplus comes off the front, oldest first; three over the
  // limit removes the first three.
  if (index.entries.size() > kMaxEntries)
    index.entries.erase(index.entries.begin(),
                        index.entries.begin() + static_cast<std::ptrdiff_t>(index.entries.size() - kMaxEntries));
  // write validates the merged index, so a key that occurs twice throws here and the stored file
  // stays unchanged.
  write(file, index);
  return index.entries.size();
}

void clear_file(const std::optional<fs::path>& file) {
  if (!file) return;
  struct stat st {};
  // With no file there is nothing to clear, and none is created. Other lstat errors go on to
  // write, which reports them.
  if (::lstat(file->c_str(), &st) != 0 && errno == ENOENT) return;
  try {
    // Replaces the content with an empty index instead of deleting the file, so clearing takes the
    // same path of checks and rename as any write.
    write(*file, Index{});
  } catch (const IoError&) {
    throw AppError("CACHE_WRITE", "本地检索缓存未能清空；请检查存储后重试");
  }
}

// Does nothing when the store yields no index path.
void clear(const store::Store& store, std::string_view project_id) { clear_file(path(store, project_id)); }

}  // namespace halvesta::agent::knowledge::semantic_index
