// The serve mode's reader of request heads (request line and headers), fed as the connection
// loop feeds it: the bytes received so far, again after every piece that arrives (the first byte
// gives the piece size), until the head is whole or refused, scanned on from piece to piece as the
// loop scans it (the same outcome as the bytes read whole). A head that reads used no more than
// it was given, reads the same from exactly the bytes it used, and was not whole one byte sooner.
#include <cstdlib>

#include "fuzz_input.h"
#include "http_wire.h"

using namespace halvesta;
using halvesta::headless::http::HeadRead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  HeadRead head;
  headless::http::HeadScan scan;
  for (std::size_t have = std::min(piece, bytes.size()); head.state == HeadRead::State::Incomplete;
       have = std::min(have + piece, bytes.size())) {
    // Scanned on from where the last piece left off, it reads as the bytes so far read whole, and
    // each byte is looked at once.
    headless::http::scan_head(bytes.substr(0, have), scan);
    head = headless::http::read_head(bytes.substr(0, have), scan);
    const HeadRead whole = headless::http::read_head(bytes.substr(0, have));
    if (whole.state != head.state || whole.used != head.used || whole.status != head.status || scan.looked > have)
      std::abort();
    if (have == bytes.size()) break;
  }
  if (head.state == HeadRead::State::Bad && head.status != 400 && head.status != 431) std::abort();
  if (head.state != HeadRead::State::Done) return 0;
  if (head.used == 0 || head.used > bytes.size()) std::abort();
  const HeadRead exact = headless::http::read_head(bytes.substr(0, head.used));
  if (exact.state != HeadRead::State::Done || exact.used != head.used || exact.request.path != head.request.path ||
      exact.request.headers != head.request.headers)
    std::abort();
  if (headless::http::read_head(bytes.substr(0, head.used - 1)).state == HeadRead::State::Done) std::abort();
  return 0;
}
