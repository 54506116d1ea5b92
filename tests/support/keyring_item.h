#pragma once
// The application's one keyring item (the cloud login record) as tests of the harness use it:
// held by one test at a time across every test process, since all harnesses share it, and
// cleared when taken and when let go. Needs the keyring session of scripts/test.sh.
#include <string>

#include "cloud/cloud_credentials.h"
#include "platform/paths.h"

namespace halvesta::testing {

// The keyring tests' lock, one holder at a time across every test process. Only a test that holds
// it may let a harness reach the session's keyring: the others would read whatever login record or
// provider key the holder has just stored (see `HarnessProcess`).
class KeyringLock {
 public:
  KeyringLock() = default;
  ~KeyringLock();
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;
  // Waits for the lock; false when it cannot be taken.
  bool take();
  bool holds() const { return fd_ >= 0; }
  // Whether a lock of this process is held.
  static bool held();

 private:
  int fd_ = -1;
};

class KeyringItem {
 public:
  // Whether the unlocked keyring session is there (HALVESTA_TEST_KEYRING).
  static bool available();
  KeyringItem() = default;
  ~KeyringItem();
  KeyringItem(const KeyringItem&) = delete;
  KeyringItem& operator=(const KeyringItem&) = delete;
  // Waits for the item, then clears it; false when the lock cannot be taken.
  bool take();

  cloud::SystemCredentials keyring;
  const std::string service = std::string(platform::kApplicationIdentifier) + ".cloud-session";

 private:
  KeyringLock lock_;
  bool taken_ = false;
};

}  // namespace halvesta::testing
