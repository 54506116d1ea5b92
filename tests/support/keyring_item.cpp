#include "support/keyring_item.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>


namespace halvesta::testing {

bool KeyringItem::available() { return std::getenv("HALVESTA_TEST_KEYRING") != nullptr; }

bool KeyringItem::take() {
  lock_fd_ = ::open("/tmp/halvesta-test-keyring.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) return false;
  keyring.remove(service);
  return true;
}

KeyringItem::~KeyringItem() {
  if (lock_fd_ < 0) return;
  keyring.remove(service);
  ::close(lock_fd_);
}

}  // namespace halvesta::testing
