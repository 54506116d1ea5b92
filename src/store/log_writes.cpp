#include "store/log_writes.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace halvesta::store {
namespace {

// What one write-out may gather; a write larger than this goes straight to the file. SQLite's Unix
// layer writes at most 128 KiB - 1 bytes a call (it masks the length to 17 bits).
constexpr int kRunBytes = (1 << 17) - 1;
// A frame header: page number, database size after a commit (0 for other frames), salts and
// checksums. The log's own header is 32 bytes and a page at least 512, so no other write is 24.
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

// A log file: SQLite's own file object lives right after it.
struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  char* run;                 // gathered bytes, allocated on first use
  int used;                  // bytes gathered
  sqlite3_int64 start;       // file offset of run[0]
  bool page_of_commit_next;  // the last write was a commit frame's header
  sqlite3_int64 end;         // where the last write ended: the log's length from its start
};

LogFile* log_of(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

int write_out(LogFile* f) {
  if (f->used == 0) return SQLITE_OK;
  const int used = f->used;
  f->used = 0;
  return f->real->pMethods->xWrite(f->real, f->run, used, f->start);
}

bool commit_header(const void* data, int n) {
  if (n != kFrameHeaderBytes) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int log_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
  LogFile* f = log_of(file);
  f->end = offset + n;
  if (f->page_of_commit_next) {
    f->page_of_commit_next = false;
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, n, offset);
  }
  if (f->used > 0 && (offset != f->start + f->used || f->used + n > kRunBytes))
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  if (!f->run) f->run = static_cast<char*>(std::malloc(kRunBytes));
  if (n > kRunBytes || !f->run) return f->real->pMethods->xWrite(f->real, data, n, offset);
  if (f->used == 0) f->start = offset;
  std::memcpy(f->run + f->used, data, static_cast<std::size_t>(n));
  f->used += n;
  if (commit_header(data, n)) {
    f->page_of_commit_next = true;
    return write_out(f);
  }
  return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
  LogFile* f = log_of(file);
  const int written = write_out(f);
  std::free(f->run);
  f->run = nullptr;
  const int closed = f->real->pMethods->xClose(f->real);
  return written != SQLITE_OK ? written : closed;
}

// The other calls write out what is gathered first, then are SQLite's own.
int log_read(sqlite3_file* file, void* data, int n, sqlite3_int64 offset) {
  LogFile* f = log_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, data, n, offset);
}
int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = log_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}
int log_sync(sqlite3_file* file, int flags) {
  LogFile* f = log_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}
int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = log_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}
int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile* f = log_of(file);
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int log_lock(sqlite3_file* file, int level) { return log_of(file)->real->pMethods->xLock(log_of(file)->real, level); }
int log_unlock(sqlite3_file* file, int level) {
  return log_of(file)->real->pMethods->xUnlock(log_of(file)->real, level);
}
int log_check_reserved(sqlite3_file* file, int* out) {
  return log_of(file)->real->pMethods->xCheckReservedLock(log_of(file)->real, out);
}
int log_sector_size(sqlite3_file* file) { return log_of(file)->real->pMethods->xSectorSize(log_of(file)->real); }
int log_characteristics(sqlite3_file* file) {
  return log_of(file)->real->pMethods->xDeviceCharacteristics(log_of(file)->real);
}
// A log file has no shared memory or memory map of its own; SQLite never asks for them.
int log_shm_map(sqlite3_file*, int, int, int, void volatile**) { return SQLITE_IOERR; }
int log_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_IOERR; }
void log_shm_barrier(sqlite3_file*) {}
int log_shm_unmap(sqlite3_file*, int) { return SQLITE_OK; }
int log_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int log_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kLogMethods = {
    3,           log_close,           log_read,         log_write,     log_truncate,     log_sync,
    log_file_size, log_lock,          log_unlock,       log_check_reserved, log_file_control, log_sector_size,
    log_characteristics, log_shm_map, log_shm_lock,     log_shm_barrier, log_shm_unmap,  log_fetch,
    log_unfetch,
};

int layer_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (!(flags & SQLITE_OPEN_WAL)) return g_base->xOpen(g_base, name, file, flags, out_flags);
  LogFile* f = log_of(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->run = nullptr;
  f->used = 0;
  f->start = 0;
  f->page_of_commit_next = false;
  f->end = 0;
  f->real->pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  // SQLite closes a file only when its open succeeded (pMethods set); the real close is then ours.
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->base.pMethods = &kLogMethods;
  return rc;
}

sqlite3_vfs* registered() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return nullptr;
  g_base = base;
  g_vfs = *base;  // every other call is the base layer's own, with its own data
  g_vfs.zName = "halvesta-log-writes";
  g_vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + base->szOsFile;
  g_vfs.xOpen = layer_open;
  g_vfs.pNext = nullptr;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK ? &g_vfs : nullptr;
}

}  // namespace

const char* log_writes_vfs() {
  static sqlite3_vfs* vfs = registered();
  return vfs ? vfs->zName : nullptr;
}

namespace {
std::atomic<const char*> g_chosen{nullptr};
}  // namespace

const char* store_vfs() {
  const char* chosen = g_chosen.load();
  return chosen ? chosen : log_writes_vfs();
}

void use_file_layer(const char* name) { g_chosen.store(name); }

}  // namespace halvesta::store

namespace halvesta::store {

std::int64_t log_written_end(sqlite3* conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK || !file ||
      file->pMethods != &kLogMethods)
    return 0;
  return log_of(file)->end;
}

}  // namespace halvesta::store
