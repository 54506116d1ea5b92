/*
 * Registers a SQLite file layer that sits on top of the store's own and can make chosen calls
 * fail. Writes, syncs and truncations first ask `verdict`, which counts the call and either
 * returns an error code or lets it go on to the wrapped file; the other file calls are forwarded
 * directly. Counts and faults are globals under one mutex, because SQLite calls plain functions
 * and connections may run on several threads.
 */
#include "support/faulty_disk.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "store/log_writes.h"

namespace halvesta::testing {
namespace {

// `at` is an absolute call number, compared with the running count of its kind.
struct Fault {
  std::int64_t at = 0;  // the call number that fails; 0: none
  int rc = SQLITE_OK;
};

std::mutex g_mu;
std::int64_t g_counts[3] = {0, 0, 0};
Fault g_faults[3];
bool g_full = false;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

// The result the call of `kind` is to give, counted: SQLITE_OK to go on to the real file.
int verdict(FaultyDisk::Call kind) {
  // The enum value is the index into both arrays, so a new kind of call needs them, and the loop
  // in `reset`, made longer.
  const auto k = static_cast<std::size_t>(kind);
  std::lock_guard lock(g_mu);
  const std::int64_t n = ++g_counts[k];
  if (g_faults[k].at == n) {
    // Cleared so the fault fires once: counts start at 1, so 0 never matches.
    g_faults[k].at = 0;
    return g_faults[k].rc;
  }
  // Comes after the planned fault, whose own code therefore wins when both apply to a write.
  if (g_full && kind == FaultyDisk::Call::Write) return SQLITE_FULL;
  return SQLITE_OK;
}

// `base` must stay the first member: SQLite hands back a pointer to it, which `real_of` casts to
// the whole File.
struct File {
  sqlite3_file base;
  sqlite3_file* real;  // the wrapped layer's file object, right after this one
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int f_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int f_read(sqlite3_file* f, void* data, int n, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), data, n, offset);
}
// A failing write returns before the wrapped file is touched, so none of its bytes arrive there.
int f_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  if (const int rc = verdict(FaultyDisk::Call::Write); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xWrite(real_of(f), data, n, offset);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = verdict(FaultyDisk::Call::Truncate); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int f_sync(sqlite3_file* f, int flags) {
  if (const int rc = verdict(FaultyDisk::Call::Sync); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int f_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int f_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int f_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int f_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int f_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int f_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), offset, n, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
}

// The leading 3 is the interface version, which promises SQLite the shared memory and fetch
// methods as well.
const sqlite3_io_methods kMethods = {
    3,          f_close,          f_read,      f_write,         f_truncate,   f_sync,        f_file_size,
    f_lock,     f_unlock,         f_check_reserved, f_file_control, f_sector_size, f_characteristics,
    f_shm_map,  f_shm_lock,       f_shm_barrier, f_shm_unmap,   f_fetch,      f_unfetch,
};

int f_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = reinterpret_cast<File*>(file);
  // Null until the open has succeeded, which tells SQLite there is nothing to close if it fails.
  f->base.pMethods = nullptr;
  // SQLite allocates one block for both objects, sized in `registered`, so the wrapped file needs
  // no allocation or release of its own.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes only a file whose open succeeded; the wrapped one is closed here.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc;
  }
  // An older interface lacks some methods that `kMethods` forwards to, and calling them would go
  // through missing pointers. The wrapped file is open by now, so it is closed before refusing.
  if (f->real->pMethods->iVersion < 3) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
  }
  f->base.pMethods = &kMethods;
  return rc;
}

sqlite3_vfs* registered() {
  const char* below = store::log_writes_vfs();
  g_base = sqlite3_vfs_find(below);
  if (!g_base) throw std::runtime_error("no SQLite file layer to wrap");
  // The copy keeps the wrapped layer's path, time and other file system functions, along with its
  // application data; only opening is replaced.
  g_vfs = *g_base;
  g_vfs.zName = "halvesta-test-faulty-disk";
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.xOpen = f_open;
  g_vfs.pNext = nullptr;
  // The 0 keeps this from becoming SQLite's default layer, so only connections that ask for it by
  // name are affected.
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) throw std::runtime_error("the faulty disk layer was refused");
  return &g_vfs;
}

}  // namespace

FaultyDisk::FaultyDisk() {
  reset();
  store::use_file_layer(name());
}

FaultyDisk::~FaultyDisk() {
  // The layer stays registered, and a connection still open keeps using it, without faults after
  // the reset.
  store::use_file_layer(nullptr);
  reset();
}

const char* FaultyDisk::name() {
  // A static local registers the layer once, even with several threads; if registration throws,
  // the next call tries again.
  static sqlite3_vfs* vfs = registered();
  return vfs->zName;
}

void FaultyDisk::reset() {
  std::lock_guard lock(g_mu);
  for (std::size_t k = 0; k < 3; ++k) {
    g_counts[k] = 0;
    g_faults[k] = {};
  }
  g_full = false;
}

std::int64_t FaultyDisk::count(Call call) {
  std::lock_guard lock(g_mu);
  return g_counts[static_cast<std::size_t>(call)];
}

void FaultyDisk::fail_once(Call call, std::int64_t nth, int rc) {
  const auto k = static_cast<std::size_t>(call);
  std::lock_guard lock(g_mu);
  // After 7 writes, an `nth` of 1 sets 8, the number the next write gets. A second call for the
  // same kind replaces a fault still waiting.
  g_faults[k] = {g_counts[k] + nth, rc};
}

void FaultyDisk::set_full(bool full) {
  std::lock_guard lock(g_mu);
  g_full = full;
}

}  // namespace halvesta::testing
