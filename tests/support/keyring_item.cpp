/*
 * Guards one shared keyring record with an exclusive flock on a fixed file in /tmp. KeyringItem
 * takes that lock before it clears the record, and clears it again in its destructor body, which
 * runs before the lock_ member is destroyed and the lock let go.
 */
#include "support/keyring_item.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace halvesta::testing {
namespace {
std::atomic<int> locks_held{0};
}  // namespace

bool KeyringLock::take() {
  // Taking it twice on one object must return early: flock on a second open of the file would wait
  // for this object's own lock.
  if (fd_ >= 0) return true;
  const int fd = ::open("/tmp/halvesta-test-keyring.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  ++locks_held;
  return true;
}

KeyringLock::~KeyringLock() {
  if (fd_ < 0) return;
  --locks_held;
  ::close(fd_);
}

bool KeyringLock::held() { return locks_held > 0; }

bool KeyringItem::available() { return std::getenv("HALVESTA_TEST_KEYRING") != nullptr; }

bool KeyringItem::take() {
  if (!lock_.take()) return false;
  keyring.remove(service);
  taken_ = true;
  return true;
}

KeyringItem::~KeyringItem() {
  if (taken_) keyring.remove(service);
}

}  // namespace halvesta::testing
