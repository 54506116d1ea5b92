#pragma once
// The application's one keyring item (the cloud login record) as tests of the harness use it:
// held by one test at a time across every test process, since all harnesses share it, and
// cleared when taken and when let go. Needs the keyring session of scripts/test.sh.
#include <string>

#include "cloud/cloud_credentials.h"
#include "platform/paths.h"

namespace halvesta::testing {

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
  int lock_fd_ = -1;
};

}  // namespace halvesta::testing
