// halvesta-headless: the core without window or tray, driven by JSON lines on standard input (and
// optionally over HTTP on the loopback interface). See README.md.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "harness.h"
#include "input_lines.h"
#include "base/http/client.h"
#include "base/heap.h"
#include "base/time.h"
#include "kept_address.h"
#include "page_copy.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/private_folders.h"
#include "platform/serve_lock.h"
#include "server.h"
#include "shell/config.h"
#include "shell/lib.h"

using namespace halvesta;

namespace {

constexpr std::chrono::seconds kDrainBound{120};
// How long the serve mode goes on answering every request with the damage once the check found the
// store damaged (unless its input ends or SIGTERM comes first): long enough for a page open on it
// to ask and show the sentence, rather than finding the server gone.
constexpr std::chrono::seconds kDamagedServeBound{60};
// How long a start waits for another start of the same data folder to print its address.
constexpr std::chrono::seconds kStartingBound{60};
// The exit status of --hand-link when no harness serves the data folder, and when the window holds it.
constexpr int kNoServer = 3;
constexpr int kWindowHolds = 4;

// The serve mode's idle time-out: the loop's own (5 s), unless HALVESTA_TEST_IDLE_SECONDS names
// another (at most a day). Tests that hold connections open set it far longer than they would ever
// wait, so that a request answered only once a held connection timed out is never answered there.
std::chrono::milliseconds idle_time_out() {
  const auto seconds = base::seconds_from_env("HALVESTA_TEST_IDLE_SECONDS", std::chrono::hours(24));
  return seconds ? std::chrono::milliseconds(*seconds) : headless::LoopLimits{}.idle;
}

int usage() {
  std::fputs("usage: halvesta-headless [--serve PORT [--keep-address [FILE]] | --hand-link URL | --version]\n", stderr);
  return 2;
}

// Hands a link to the harness that serves this data folder, through its guarded address.
int hand_link(const std::string& link) {
  const std::filesystem::path root = platform::data_root();
  std::optional<platform::LockHolder> holder;
  try {
    holder = platform::lock_holder(root, kStartingBound);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "halvesta-headless: %s\n", e.what());
    return 1;
  }
  if (!holder) {
    std::fprintf(stderr, "halvesta-headless: nothing serves the data folder %s\n", root.c_str());
    return kNoServer;
  }
  if (holder->window) {
    std::fprintf(stderr, "halvesta-headless: the window holds the data folder %s\n", root.c_str());
    return kWindowHolds;
  }
  const std::string& address = holder->address;
  json::Ordered body = json::Ordered::object();
  body["url"] = link;
  try {
    const base::http::Client client;
    base::http::Request request;
    request.url = address + "deep-link";
    request.body = json::write(body);
    request.headers.push_back({"Content-Type", "application/json"});
    const base::http::Response response = client.fetch(request, 64 * 1024);
    if (response.status == 200) return 0;
    std::fprintf(stderr, "halvesta-headless: the serving harness refused the link (HTTP %ld)\n", response.status);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "halvesta-headless: the serving harness did not take the link: %s\n", e.what());
  }
  return 1;
}

// Where starts before the address moved to the data folder kept it (an earlier page key among it):
// `$XDG_STATE_HOME/halvesta/serve-address` (an absolute XDG_STATE_HOME, else ~/.local/state).
std::optional<std::filesystem::path> state_folder_address() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path root;
  if (state && std::filesystem::path(state).is_absolute()) root = state;
  else if (home && std::filesystem::path(home).is_absolute()) root = std::filesystem::path(home) / ".local" / "state";
  else return std::nullopt;
  return root / "halvesta" / "serve-address";
}

// Removes the address an earlier start kept in the state folder, and its folder when that is left
// empty: the data folder's address holds the key now, and no other file may hold an older one.
void remove_state_folder_address() {
  const std::optional<std::filesystem::path> old = state_folder_address();
  if (!old) return;
  std::error_code ec;
  platform::remove_private_leftovers(*old);
  std::filesystem::remove(*old, ec);
  std::filesystem::remove(old->parent_path(), ec);  // only when empty
}

// How many loopback hosts a start tries at its port before it takes that port as taken.
constexpr int kHostTries = 8;

// The port asked for wins; else the kept one, and a free one when that is taken. Every start has
// a token of its own: a page's address holds it, and whatever listens on the port while the core
// does not (and any page it serves there) may learn it, so a token that worked once never works
// again. Every start also has a loopback host of its own, so its printed address is an origin
// nobody could have reached before (a service worker registered there, whatever the browser keeps
// for it). The page key, kept with the port, lets a page left open at one of the last starts' hosts
// find this start there (README.md), but only a start on the kept port keeps it: the page left
// open asks its own port, and whatever holds that port while this start serves another could pass
// this start's answers on to that page.
std::string listen(headless::Server& server, int port, const headless::KeptRead& kept, std::string& key) {
  const std::string token = headless::new_token();
  const auto start = [&](int at, const std::vector<std::string>& earlier) {
    for (int tries = 1;; ++tries) {
      std::vector<std::string> hosts{headless::new_loopback_host()};
      hosts.insert(hosts.end(), earlier.begin(), earlier.end());
      try {
        return server.start(at, hosts, token, key);
      } catch (const std::runtime_error&) {
        if (tries == kHostTries || at == 0) throw;
      }
    }
  };
  if (kept.address && (port == 0 || port == kept.address->port)) {
    // An older start's file keeps its port alone.
    const bool keyed = !kept.address->key.empty();
    key = keyed ? kept.address->key : headless::new_token();
    std::vector<std::string> earlier;
    if (keyed)
      for (const std::string& host : kept.address->hosts)
        if (earlier.size() + 1 < headless::kKeptHosts) earlier.push_back(host);
    try {
      return start(kept.address->port, earlier);
    } catch (const std::runtime_error&) {
      if (port != 0) throw;
    }
  }
  key = headless::new_token();
  return start(port, {});
}

}  // namespace

int main(int argc, char** argv) {
  base::use_one_heap();
  std::optional<int> serve_port;
  std::optional<std::filesystem::path> keep_file;
  bool keeps_in_data_folder = false;
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("halvesta-headless %s\n", std::string(shell::config::kReleaseVersion).c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--hand-link") return hand_link(argv[2]);
  // Without FILE the address is kept in the data folder itself: one data folder, one page key,
  // one kept address and one copy of what its pages keep.
  if (argc == 4 && std::string(argv[3]) == "--keep-address") {
    keep_file = platform::data_root() / "serve-address";
    keeps_in_data_folder = true;
    argc = 3;
  } else if (argc == 5 && std::string(argv[3]) == "--keep-address") {
    keep_file = argv[4];
    if (!keep_file->is_absolute()) return usage();
    argc = 3;
  }
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    try {
      std::size_t used = 0;
      const int port = std::stoi(argv[2], &used);
      if (used != std::string(argv[2]).size() || port < 0 || port > 65535) return usage();
      serve_port = port;
    } catch (const std::exception&) {
      return usage();
    }
  } else if (argc != 1) {
    return usage();
  }

  // One door per data folder: a start that finds another serving it prints that one's address, one
  // that finds the window holding it says so, and either leaves the store, the kept address and the
  // other's page alone.
  std::optional<platform::ServeLock> lock;
  if (serve_port) {
    try {
      platform::ensure_private_data_root(platform::data_root());
      lock.emplace(platform::data_root());
      const platform::ServeClaim claim = platform::claim_or_find(*lock, kStartingBound);
      if (claim.holder) {
        json::Ordered line = json::Ordered::object();
        if (claim.holder->window) {
          line["window"] = true;
        } else {
          line["running"] = claim.holder->address;
        }
        std::printf("%s\n", json::write(line).c_str());
        std::fflush(stdout);
        return 0;
      }
      if (!claim.taken) {
        std::fprintf(stderr, "halvesta-headless: another start holds %s and serves no address yet\n",
                     lock->file().c_str());
        return 1;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "halvesta-headless: %s\n", e.what());
      return 1;
    }
  }

  // SIGTERM is taken by a thread of its own (serve mode), so it is blocked before any thread starts.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (serve_port) pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // The server holds up to 1,024 connections besides the store's and the cache's descriptors,
  // more than the usual soft limit of 1,024: take what the hard limit allows.
  if (rlimit files{}; serve_port && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::max(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // A reply of megabytes reaches a reader through a pipe in 1 MiB reads rather than 64 KiB ones
  // (the usual pipe size limit for a user; best effort, a file or terminal is left as it is).
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);

  platform::AssetScope assets;
  headless::LineWriter out(stdout);
  std::optional<shell::Backend> backend;
  std::optional<headless::Harness> started;
  shell::StartupHooks steps;
  steps.allow_cache = [&assets](const std::filesystem::path& cache_dir) { assets.allow_directory(cache_dir, true); };
  steps.wire = [&](shell::Backend& core) { started.emplace(core, out, assets); };
  steps.spawn = [&started](std::function<void()> work) { started->runtime().spawn(std::move(work)); };
  steps.failed = [](const std::string& what) {
    std::fprintf(stderr, "halvesta-headless: start-up failed: %s\n", what.c_str());
  };
  // A command waiting for a dialog's answer is not waited for long: the store refuses it anyway.
  steps.drain = [&started] { started->drain(std::chrono::seconds(10)); };
  // Standard input's lines run in order on the harness's loop; its end ends the harness.
  headless::InputLines input(
      STDIN_FILENO, [&started](std::string line) { started->loop().post([&started, line] { started->handle_line(line); }); },
      [&started] { started->loop().post([&started] { started->loop().quit(); }); });
  // A store found damaged after the start: every request is answered with the damage from then on.
  // Over JSON lines the harness ends once it has answered what its input holds and what keeps
  // coming into it, at the input's end or once it pauses; the serve mode,
  // whose address was printed first, goes on answering for a while so the page can show it. The
  // process then ends with status 1, once the damage was told on standard error.
  std::promise<void> damage_told;
  const bool serving = serve_port.has_value();
  steps.end_damaged = [&started, &input, &damage_told, serving](const AppError& damage) {
    started->refuse_with(damage);
    damage_told.set_value();
    if (!serving) return input.end_at_pause();
    std::thread([&started] {
      std::this_thread::sleep_for(kDamagedServeBound);
      started->loop().post([&started] { started->loop().quit(); });
    }).detach();
  };
  try {
    shell::start_up(backend, platform::data_root(), steps);
  } catch (const shell::StartupError& e) {
    std::fprintf(stderr, "halvesta-headless: start-up failed: %s\n", e.what());
    return 1;
  }
  headless::Harness& harness = *started;
  headless::EventHub hub;
  std::optional<headless::PageCopy> page_copy;
  std::unique_ptr<headless::Server> server;

  if (serve_port) {
    out.set_listener([&hub](const std::string& line) { hub.publish(line); });
    headless::ServerHooks hooks;
    hooks.invoke = [&harness](const std::string& cmd, const json::Value& args) {
      auto done = std::make_shared<std::promise<shell::CommandReply>>();
      auto reply = done->get_future();
      harness.invoke(cmd, args, [done](shell::CommandReply r) { done->set_value(std::move(r)); });
      return reply.get();
    };
    hooks.answer_dialog = [&harness](platform::DialogAnswer a) { harness.answer_dialog(std::move(a)); };
    hooks.answer_open_dialog = [&harness](std::uint64_t number, platform::DialogAnswer a) {
      return harness.answer_dialog(number, std::move(a));
    };
    hooks.open_dialogs = [&harness] { return harness.open_dialogs(); };
    hooks.deep_link = [&harness](const std::string& url) { harness.deep_link(url); };
    // A kept address (scripts/run.sh) lets a page left open reconnect to this start; its page key is
    // read from the user's own file, never from the command line or the environment.
    headless::KeptRead kept;
    if (keeps_in_data_folder) remove_state_folder_address();
    if (keep_file) {
      // What a write of either killed before its rename left behind: the serve lock is held, so no
      // other start of this data folder writes there now.
      platform::remove_private_leftovers(*keep_file);
      platform::remove_private_leftovers(keep_file->parent_path() / "page-storage");
      kept = headless::read_kept_address(*keep_file);
      if (!kept.refused.empty())
        std::fprintf(stderr, "halvesta-headless: the kept address in %s is not used (%s); a new one is made\n",
                     keep_file->c_str(), kept.refused.c_str());
    }
    // The copy of the page's kept entries lives beside the kept address (in memory only without one).
    std::optional<std::filesystem::path> copy_file;
    if (keep_file && kept.writable) copy_file = keep_file->parent_path() / "page-storage";
    page_copy.emplace(copy_file);
    if (!page_copy->refused().empty())
      std::fprintf(stderr, "halvesta-headless: the page's kept copy in %s is not used (%s)\n", copy_file->c_str(),
                   page_copy->refused().c_str());
    // A page loaded again in its tab waits at most this long for what the page before it sent as it left.
    hooks.page_copy = [&page_copy](const std::optional<std::pair<std::string, std::uint64_t>>& after,
                                   const std::optional<std::string>& tab) {
      return page_copy->answer(after, std::chrono::seconds(3), tab);
    };
    hooks.keep_page_copy = [&page_copy](const json::Value& body) { return page_copy->take(body); };
    server = std::make_unique<headless::Server>(std::move(hooks), hub, assets, idle_time_out());
    try {
      std::string key;
      json::Ordered line = json::Ordered::object();
      line["serving"] = listen(*server, *serve_port, kept, key);
      // A page open from the last start cannot find this one.
      if (kept.existed && (!kept.address || kept.address->port != server->port() || kept.address->key != key))
        line["moved"] = true;
      // The hosts kept for the next start: this one's, then the earlier ones, the newest first (a
      // page left open at one of them goes to the next start's own host once it proves itself
      // there, so a host falls off after kKeptHosts starts, and no request keeps one).
      if (keep_file && kept.writable) {
        try {
          headless::keep_address(*keep_file, {server->port(), key, server->hosts()});
        } catch (const std::runtime_error& e) {
          std::fprintf(stderr, "halvesta-headless: %s\n", e.what());
        }
      }
      lock->publish(line["serving"].get<std::string>());
      out.notice(line);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "halvesta-headless: %s\n", e.what());
      return 1;
    }
    std::thread([&harness, term] {
      int sig = 0;
      if (sigwait(&term, &sig) == 0) harness.loop().post([&harness] { harness.loop().quit(); });
    }).detach();
  }

  input.start();

  harness.loop().run();
  const bool drained = harness.finish(kDrainBound);
  // The check's verdict is waited for: a store found damaged ends with status 1, as a refused
  // opening does, once the damage was told.
  const bool damaged = backend->store.damage_verdict().has_value();
  if (damaged) damage_told.get_future().wait();
  if (server) server->stop();
  if (lock) {
    try {
      lock->withdraw();
    } catch (const std::runtime_error&) {
      // The lock goes with the process; an address left behind is cleared by the next holder.
    }
  }
  if (!drained) std::fputs("halvesta-headless: commands still running at exit\n", stderr);
  backend->store.close();
  std::fflush(stdout);
  // The input thread may still be blocked in a read; end without unwinding it.
  std::_Exit(drained && !damaged ? 0 : 1);
}
