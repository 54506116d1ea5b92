#pragma once
// A streamed reply (a whole project view, its history read a page at a time) written out first
// into an unnamed file of the data root's cache, then sent from there: memory holds one page whatever the reply's
// size, and a failure part-way (a damaged stored text) is still answered as the call's rejection
// instead of a cut line or body.
#include <cstdio>
#include <memory>

#include "base/text_rope.h"
#include "shell/commands.h"

namespace halvesta::headless {

// The reply as the harness sends it: a streamed text replaced by one streamed piece that reads the
// file it was spooled into (of its exact size); its failure, or the file's, as the rejection.
// Other replies pass as they are.
shell::CommandReply spooled_reply(shell::CommandReply reply);

}  // namespace halvesta::headless
