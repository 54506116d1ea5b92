/*
 * Sends HTTP requests through libcurl and hands the answer's body to a callback or collects it
 * under a byte cap. The `stream` and `fetch` overloads all end in `perform`, which makes an easy
 * handle for each call and ties it to the client's shared pool. During the transfer curl calls
 * `on_header`, `on_body` and `on_progress`, which record in one `Transfer` how far the answer has
 * come and whether it was stopped on purpose. `perform` reads that record afterwards to tell a
 * wanted stop from a failure, and a missing answer from a broken one.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

namespace halvesta::base::http {

// The connection pool, DNS cache and TLS sessions shared by the client's easy handles.
struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the `curl_lock_data` value curl passes in.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: a shared lock is taken as an exclusive one, which a plain mutex
  // can serve.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

namespace {

// Runs curl's process-wide set-up once, however many clients are made and from whichever threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// The state of one transfer. It lives on the stack of `perform`, and curl's callbacks reach it
// through their user pointer.
struct Transfer {
  const std::function<bool(long, std::string_view)>* on_chunk = nullptr;
  long last_status = 0;
  bool headers_done = false;
  bool stopped = false;
  std::optional<std::chrono::milliseconds> head_timeout, chunk_timeout;
  Clock::time_point started = Clock::now(), last_piece = started;
  std::optional<std::size_t> max_announced;  // an announced body above this stops the transfer
  bool too_large = false;
};

// curl asks this about once a second and after every piece: non-zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  const Clock::time_point now = Clock::now();
  // Until the head is in, the wait counts from the start; after that, from the last piece. A
  // missed limit here ends the transfer as an aborted callback, not as curl's own time-out, so
  // `timed_out` stays false for it.
  if (!t->headers_done) return t->head_timeout && now - t->started > *t->head_timeout ? 1 : 0;
  return t->chunk_timeout && now - t->last_piece > *t->chunk_timeout ? 1 : 0;
}

// The value of a "Content-Length" header line, when the line is one.
std::optional<unsigned long long> content_length(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() <= name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  unsigned long long n = 0;
  bool any = false;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    // One more digit could overflow, so the largest value stands for every length too long to
    // hold, and still exceeds any smaller cap.
    if (n > (~0ULL - 9) / 10) return ~0ULL;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
    any = true;
  }
  // Tells "0", a real length, from a value without digits. For "Content-Length: 120" the loop
  // stops at the line end with 120.
  return any ? std::optional<unsigned long long>(n) : std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    // Each status line replaces the last, so after an interim 100 the final answer's status
    // counts. "HTTP/1.1 200 OK" gives 200 from the three characters after the first space.
    t->last_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (t->max_announced && t->last_status >= 200) {
    const auto length = content_length(line);
    if (length && *length > *t->max_announced) {
      t->too_large = true;
      return 0;  // stops the transfer before the body
    }
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a header block; an interim (1xx) answer is followed by the real one.
    if (t->last_status >= 200) {
      t->headers_done = true;
      t->last_piece = Clock::now();
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headers_done = true;
  t->last_piece = Clock::now();
  if (!(*t->on_chunk)(t->last_status, std::string_view(data, size * count))) {
    // Returning 0 makes curl report a write error; the flag lets `perform` see that the caller
    // wanted the stop.
    t->stopped = true;
    return 0;
  }
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& entry) {
  curl_slist* next = curl_slist_append(list.get(), entry.c_str());
  // A failed append leaves the old list as it was, still owned by `list`. NoAnswer fits, because
  // nothing has been sent yet.
  if (!next) throw HttpError(Failure::NoAnswer, "out of memory building the request");
  // curl returns the head of the list, for a non-empty list the same pointer as before. Without
  // the release, `reset` would free the list it has just taken.
  list.release();
  list.reset(next);
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  if (!shared_->share) throw std::runtime_error("cannot create the HTTP connection pool");
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The callbacks get the address of the `Shared` object, which stays fixed on the heap as long as
  // the client lives.
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// The cleanup calls the lock callbacks, so it must run while the mutexes exist: this body runs
// before `shared_` is destroyed. No request may still be running then, as curl does not free a
// share in use.
Client::~Client() {
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

Client::Streamed Client::stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk) const {
  // The wrapper drops the status. It may hold `on_chunk` by reference because the transfer ends
  // before this call returns.
  return stream(request, std::function<bool(long, std::string_view)>(
                             [&on_chunk](long, std::string_view chunk) { return on_chunk(chunk); }));
}

Client::Streamed Client::stream(const Request& request,
                                const std::function<bool(long, std::string_view)>& on_chunk) const {
  // No cap on the announced length, and an empty method leaves the choice to curl: POST with a
  // body, else GET.
  return perform(request, on_chunk, std::nullopt, {});
}

Client::Streamed Client::perform(const Request& request, const std::function<bool(long, std::string_view)>& on_chunk,
                                 std::optional<std::size_t> max_announced, const std::string& method) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError(Failure::NoAnswer, "cannot create an HTTP request");
  CURL* h = curl.get();
  Transfer transfer;
  transfer.on_chunk = &on_chunk;
  transfer.head_timeout = request.head_timeout;
  transfer.chunk_timeout = request.chunk_timeout;
  transfer.max_announced = max_announced;
  Slist headers;
  for (const Header& header : request.headers) append(headers, header.name + ": " + header.value);
  // curl's own "Expect: 100-continue" would wait on larger bodies; the request goes in one piece.
  if (request.body) append(headers, "Expect:");
  Slist connect_to;
  for (const std::string& entry : options_.connect_to) append(connect_to, entry);

  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  // A redirect therefore comes back as an ordinary answer with its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(options_.timeout).count()));
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // Replaces just the method's name in the request; the body is still sent the way set up above.
  if (!method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.head_timeout || request.chunk_timeout) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // curl leaves progress calls off by default, and without this line neither limit would be
    // checked.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Must come before the test of `rc`: a stop made by a callback also leaves an error code there.
  if (transfer.stopped || transfer.too_large) return {status, true};
  if (rc != CURLE_OK) {
    const std::string reason = curl_easy_strerror(rc);
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // The end of the head divides the two failures: after it the answer was cut off, before it
    // there was none.
    if (transfer.headers_done) throw HttpError(Failure::Interrupted, "the answer was cut off: " + reason, timed_out);
    throw HttpError(Failure::NoAnswer, "no answer: " + reason, timed_out);
  }
  return {status, false};
}

Response Client::fetch(const Request& request, std::size_t max_bytes) const { return fetch(request, max_bytes, {}); }

Response Client::fetch(const Request& request, std::size_t max_bytes, const std::string& method) const {
  Response response;
  const Streamed s = perform(
      request,
      [&](long, std::string_view chunk) {
        // Written as a subtraction so that no sum can overflow; the body never exceeds the cap, so
        // it cannot wrap. With a cap of 10 and 8 bytes kept, a chunk of 2 is added and one of 3
        // refused.
        if (chunk.size() > max_bytes - response.body.size()) return false;
        response.body.append(chunk);
        return true;
      },
      max_bytes, method);
  // Covers both ways over the cap: a length announced too large, and a body that grew past it.
  if (s.stopped) throw HttpError(Failure::TooLarge, "the answer is larger than " + std::to_string(max_bytes) + " bytes");
  response.status = s.status;
  return response;
}

}  // namespace halvesta::base::http
