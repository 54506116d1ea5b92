#pragma once
// The store's file layer: SQLite's own Unix layer, except that the write-ahead log's frames are
// gathered into large writes. SQLite writes each frame as two small writes (its 24-byte header,
// then the page), so a commit of 10 MB is some 5,000 system calls; gathered, it is a handful.
//
// What is written reaches the file before anything can depend on it:
//   - a commit frame's header is written out with everything gathered before it, and the commit
//     frame's page right after it, so a transaction is in the file before SQLite publishes it to
//     other connections (which it does after its last frame, with or without a sync);
//   - a read, sync, truncation, size query, file control or close of the log writes out first;
//   - a write that does not continue the gathered run writes the run out first, so the file sees
//     the writes in the order they were made.
// A failed write-out fails the call that caused it and drops the run, as a failed write would.
// Every other file (the database, its shared memory, journals) is SQLite's own, untouched.
#include <cstdint>

struct sqlite3;

namespace halvesta::store {

// Where the connection's last write to its log through this layer ended: the log's length from
// its start (SQLite writes a log again from its start once everything in it was copied back), its
// header included; 0 when the connection wrote no log through this layer.
std::int64_t log_written_end(sqlite3* conn);

// The name of the layer for sqlite3_open_v2, registered (not as the default) on first use; null
// (SQLite's default layer) if it could not be registered.
const char* log_writes_vfs();

// The layer the store's connections open with: this one, unless a test named a layer of its own
// (one that fails writes as a full disk does) with `use_file_layer`; null again ends that.
const char* store_vfs();
void use_file_layer(const char* name);

}  // namespace halvesta::store
