#pragma once
// The stored form of the formal commands' audit texts: the edit states before and after a command
// (`command_events.before_json` and `after_json`, `decision_events.previous_json` and `next_json`)
// and its receipt (`command_events.result_json`). Each column holds the text itself (rows written
// before this form), a text shorter than 256 bytes sealed with its SHA-256, or a token naming a
// row of `stored_texts` (each row keeps its own digest), which
// keeps each text of a project's stream once: whole (compressed) or as the bytes that differ from
// an earlier text of the stream. Within a stream, the text at position p is kept against the one
// at p-1, except at every 32nd position (against p-32) and every 1024th (against p-1024); every
// 32,768th is whole. A text kept whole, or against a base at least 16 times smaller, is the base of
// every level after it instead, until the level's next multiple. Reading a text therefore applies
// at most about 93 differences to one whole text for each such text on its way (as edits of it,
// the text put together once). A text equal to the stream's last one is not kept
// again: its token is the last one's. A text given from pieces against a base many times smaller
// (the first receipts of a project imported and never edited) replaces the base whole, and is
// compressed in frames of which only those holding what changed are made again.
//
// This module alone writes and reads that form. Every statement that reads one of those columns
// reads it through the SQL function `stored_text(column)` (registered on every connection of the
// store), which answers the text byte for byte; `stored_text(column, 'table.column', id)` names
// the value in the report of its damage. `text_of` does the same for a value read in C++.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/spliced_list.h"
#include "store/text_difference.h"

struct sqlite3;

namespace halvesta::store {

namespace detail {
struct Frames;
struct StoredTexts;
}  // namespace detail

enum class TextStream { State, Receipt };

// Keeps `text` as the next text of the project's stream and returns the value to bind to the
// column (`Statement::bind_blob`). On the caller's open transaction; a rollback drops it with the
// rest. The caller may keep `text`: it is copied only when kept in memory.
std::string keep_text(Lease& db, std::string_view project_id, TextStream stream, std::string text);

// The same for a text given as its parts: `head`, then an array written from pieces, then `tail`.
// Kept against an earlier text of the stream given from the same run of pieces, its difference
// is written from the pieces changed since, without the text being put together or compared
// whole; otherwise (a new run, as after a restart) the earlier text is read back and compared.
struct PiecedText {
  std::string_view head;
  ArrayPieces array;
  std::string_view tail;
};
std::string keep_text(Lease& db, std::string_view project_id, TextStream stream, const PiecedText& text);

// Reads ahead, on a connection that keeps nothing of the project's stream yet (as after a start),
// what the stream's next text is kept against: the last text, read through its chain once, and
// the last text as edits of each of the stream's bases, so that no base's text is read when a
// later text is kept against it. When the last text holds `array` as it is (the pieces its
// texts are given from now), it is kept as given from them and not held. A damaged stream is left
// to be found as its texts are read.
void warm_stream(Lease& db, std::string_view project_id, TextStream stream, const ArrayPieces* array);

// The compressed frames the stream's next texts given from `array` are written from when they are
// kept whole or against a base much smaller than them (as the first receipts of a project imported
// and never edited are), made ahead at a start: what to make, taken on a lease (none when the
// stream's next texts need none or this connection has them already); made without one
// (`make_frames`: the chunks taken are held, so they do not change meanwhile); then kept for the
// connection on a lease again (`keep_frames`), unless a text kept meanwhile made its own. The
// texts kept and read back are the same with and without them.
struct FramesAhead {
  std::string stream;
  std::vector<std::shared_ptr<std::string>> chunks;
  ArrayPieces array;  // its run and count; the rest below, copied
  std::vector<std::size_t> starts;
  std::vector<std::uint64_t> changed_at;
  std::shared_ptr<detail::Frames> frames;
};
std::optional<FramesAhead> frames_ahead(Lease& db, std::string_view project_id, TextStream stream,
                                        const ArrayPieces& array);
void make_frames(FramesAhead& ahead);
void keep_frames(Lease& db, FramesAhead ahead);

// While alive, a text read on the lease's connection keeps in memory, beside itself, the texts
// of its stream its chain passes on the way (the texts kept against it, down to one in memory or
// a whole one; small texts only): for a reader that goes through a stream's texts newest first
// (the history's pages), which asks for those next.
class ReadingNewestFirst {
 public:
  explicit ReadingNewestFirst(Lease& db);
  ~ReadingNewestFirst();
  ReadingNewestFirst(const ReadingNewestFirst&) = delete;
  ReadingNewestFirst& operator=(const ReadingNewestFirst&) = delete;

 private:
  std::shared_ptr<detail::StoredTexts> kept_;
};

// A text of any length kept in its own row, sealed with its digest (as `keep_text` keeps a short
// one): for the audit texts written outside the formal commands' streams.
std::string seal_text(std::string_view text);

// Binds what `keep_text` returned: a token or a sealed text as a blob, a text as a text (bound in
// place: `value` must outlive the statement's run).
void bind_kept(Statement& st, int index, const std::string& value);

// What names a column value in the report of its damage: its column and its row's id.
struct TextPlace {
  std::string_view column;  // e.g. "command_events.before_json"
  std::string_view row;
};

// The text a column value stands for: the value itself when it is a text (as written before texts
// were sealed), the text a sealed value holds once it matches its digest, the kept text when it
// is a token. Throws the damaged-text "DATABASE" failure for a sealed text that does not match its
// digest, a value of no known form, a token that names no text or a text that does not decode.
std::string text_of(Lease& db, std::string_view value, bool is_blob, const TextPlace* place = nullptr);

// The same without a copy when the text is kept in memory (a state read back lately).
std::shared_ptr<const std::string> shared_text_of(Lease& db, std::string_view value, bool is_blob,
                                                  const TextPlace* place = nullptr);
// The text of column `column` of the statement's row, in the same way.
std::shared_ptr<const std::string> shared_text_at(Lease& db, const Statement& st, int column,
                                                  const TextPlace* place = nullptr);

// Whether a column value is a token of this form.
bool is_text_token(std::string_view value);
// Whether a column value is one `keep_text` returns in place of the text (a token or a sealed
// text), bound as a blob.
bool is_stored_form(std::string_view value);

// Every kept text is checked as it is read: each row of its chain against the digest kept with the
// row (SHA-256; see stored_text.cpp) and its lengths. A row that fails, has no digest, has a body
// that does not decode, or is missing is this "DATABASE" failure naming the damaged row; a caller
// that cannot read a kept text as the record it holds reports the same failure.
inline constexpr std::string_view kDamagedText = "保存的审计文本已损坏：";
AppError damaged_text(std::string_view what);
bool is_damaged_text(const AppError& error);

// The rows of one project's stream that failed their own check.
struct DamagedStream {
  std::string project_id, stream;
  std::int64_t texts = 0;           // rows found damaged
  std::int64_t first_position = 0;  // the earliest of them: texts from there on may not read
};
struct StoredTextsCheck {
  std::int64_t checked = 0;  // rows checked
  bool complete = true;      // false when the budget ended the check before every row
  std::vector<DamagedStream> damaged;
};
// Checks every kept row, each stream from its newest text back, each row against its own digest
// and its base's stored digest (so no text is put together), reading at most `budget_bytes` of
// decoded bodies (each row counting at least 64 bytes) in leases of at most `lease_bytes` each, so
// that writers wait for no more than one batch.
StoredTextsCheck check_stored_texts(const Store& store, std::uint64_t budget_bytes, std::uint64_t lease_bytes);

// The step of migration 46: every command and history row written before this form, rewritten in
// it, project by project in row order (a history event shares the tokens of its command's states),
// without digests.
void migrate_stored_texts(Lease& db);
// The step of migration 48: each row's digest from its body and its base's digest, stream by
// stream in position order (no text is put together). A row whose body does not decode or whose
// lengths do not fit its base is left without one, and so reads as damaged.
void add_stored_text_digests(Lease& db);

// Registers `stored_text(value)` and `stored_text_size(value)` (the byte length of the text a value
// stands for, read without the text) on a new connection.
void register_stored_text(sqlite3* conn);

namespace detail {
struct StoredTexts;
std::shared_ptr<StoredTexts> make_stored_texts();
}  // namespace detail

}  // namespace halvesta::store
