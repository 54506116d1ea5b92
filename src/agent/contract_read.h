#pragma once
// The strict reading of a record from stored or received JSON on the agent paths: the reader's
// json::JsonError becomes `contract_error`, its text kept.
#include "agent/store.h"

namespace halvesta::agent {

// Runs a strict reader and returns what it read; its json::JsonError becomes `contract_error`.
template <class Read>
auto contract_read(Read&& read) {
  try {
    return read();
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

}  // namespace halvesta::agent
