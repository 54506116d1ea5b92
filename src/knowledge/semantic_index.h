#pragma once
// The semantic index file: per database file and project, one JSON file of sentence vectors
// already computed for semantic photo search ("cache/semantic-v1-" + fingerprint + ".json"
// beside the database). A cache only: verified on every read, any fault reads as absent, and
// always replaced whole by a rename.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::store {
class Store;
}

namespace halvesta::agent::knowledge::semantic_index {

struct Profile {
  std::uint32_t language = 0;  // 1 English, 2 Chinese
  std::uint32_t revision = 0;
  std::uint32_t dimensions = 0;
  bool operator==(const Profile&) const = default;
};

struct Entry {
  std::string key;    // 64 lower-case hex digits, unique in the index
  std::string photo;  // 64 lower-case hex digits
  std::vector<float> vector;
};

struct Index {
  std::uint32_t version = 1;
  std::optional<Profile> profile;
  std::vector<Entry> entries;  // oldest first, at most 500
};

inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kMaxFileBytes = 8'388'608;

// File errors by kind, as the load statuses tell them apart.
enum class IoKind { NotFound, InvalidInput, InvalidData, Other };
class IoError : public std::runtime_error {
 public:
  IoError(IoKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  IoKind kind() const { return kind_; }

 private:
  IoKind kind_;
};

// The project's file beside the store's database file; none when the database file is not a
// regular file (a symbolic link, say), has no parent, or its path is not UTF-8 text.
std::optional<std::filesystem::path> path(const store::Store& store, std::string_view project_id);
std::optional<std::filesystem::path> path_for(const std::filesystem::path& database, std::string_view project_id);

// The file's text read and verified (the envelope, a valid index, its checksum); throws IoError
// (InvalidData) for any fault. The file itself is read to at most `kMaxFileBytes`.
Index read_text(std::string_view text);

struct Loaded {
  Index index;         // the empty index unless "loaded"
  std::string status;  // "loaded", "corrupt", "miss" or "unavailable"
};
// Never fails.
Loaded load(const std::optional<std::filesystem::path>& file);

bool valid(const Index& index);

// SHA-256 of the index's canonical JSON (members by key, vector values as the doubles equal to
// them).
std::string checksum(const Index& index);
// The compact envelope {"checksum","data"} in writer order; throws IoError (InvalidData) for an
// invalid index.
std::string envelope_text(const Index& index);

// Replaces the file atomically (temporary file, 0600, synced, renamed). Throws IoError.
void write(const std::filesystem::path& file, const Index& index);

// Merges new entries into the stored index: another profile drops every stored entry, new entries
// replace every older entry of their photos, the oldest go past 500. Returns the number of entries
// written. Throws IoError (new entries repeating a key among themselves: InvalidData).
std::size_t publish(const std::filesystem::path& file, const Profile& profile, std::vector<Entry> entries);

// Leaves the project's file holding the empty index (nothing is created where no file is).
// A failed write: "CACHE_WRITE" "本地检索缓存未能清空；请检查存储后重试".
void clear(const store::Store& store, std::string_view project_id);
void clear_file(const std::optional<std::filesystem::path>& file);

}  // namespace halvesta::agent::knowledge::semantic_index
