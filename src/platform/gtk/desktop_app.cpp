#include "platform/gtk/desktop_app.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/embedded.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/web_view_drawing.h"
#include "platform/paths.h"
#include "platform/private_folders.h"
#include "shell/assets.h"
#include "shell/config.h"

namespace halvesta::platform::gtk {
extern const base::EmbeddedFile page_shim[];  // page_shim.js, embedded at build time

namespace {

constexpr const char* kIpcHandler = "halvesta";
constexpr const char* kRestartEnv = "HALVESTA_RESTART_AFTER";

// Compact JSON text; text that is not UTF-8 is replaced rather than failing the delivery.
std::string dump(const json::Ordered& v) { return v.dump(-1, ' ', false, json::Ordered::error_handler_t::replace); }

void respond(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The path of a request URI of `origin` ("scheme://host"), without query or fragment; nothing
// when the URI belongs to another host.
std::optional<std::string> request_path(const char* uri, std::string_view origin) {
  std::string_view u = uri ? uri : "";
  if (u.substr(0, origin.size()) != origin) return std::nullopt;
  u.remove_prefix(origin.size());
  if (u.empty()) return std::string("/");
  if (u.front() != '/') return std::nullopt;
  return std::string(u.substr(0, u.find_first_of("?#")));
}

void serve_app(WebKitURISchemeRequest* request, gpointer) {
  auto path = request_path(webkit_uri_scheme_request_get_uri(request), shell::config::kAppOrigin);
  auto r = path ? shell::assets::serve(*path) : shell::assets::Response{404, "text/plain", "not found", ""};
  std::vector<std::pair<std::string, std::string>> headers;
  if (!r.content_security_policy.empty()) headers.emplace_back("Content-Security-Policy", r.content_security_policy);
  respond(request, r.status, r.content_type, std::move(r.body), headers);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* scope = static_cast<AssetScope*>(data);
  auto path = request_path(webkit_uri_scheme_request_get_uri(request), shell::config::kAssetOrigin);
  g_object_ref(request);
  // Files may be large: read them off the main thread, answer on it. The pool lives as long as
  // the process.
  static base::WorkerPool* readers = new base::WorkerPool(4);
  readers->spawn([request, scope, path] {
    auto file = path ? read_asset(*scope, *path) : std::nullopt;
    run_on_main([request, file = std::move(file)]() mutable {
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Access-Control-Allow-Origin", std::string(shell::config::kAppOrigin)}};
      if (file) respond(request, 200, file->content_type, std::move(file->bytes), headers);
      else respond(request, 403, "text/plain", "forbidden", headers);
      g_object_unref(request);
    });
  });
}

}  // namespace

struct DesktopApp::Impl {
  DesktopApp* owner = nullptr;
  Hooks hooks;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  DisplayGl gl;
  WebViewDrawing drawing = WebViewDrawing::kAccelerated;
  std::shared_ptr<shell::IpcBridge> bridge;
  int exit_code = 0;
  bool exit_requested = false;
  bool failed = false;
  // Every way out of the application (the window's close, the status item's Quit, the page's own
  // exit, a restart) waits for the page first (see `leave`): asked once, ended once.
  bool leave_asked = false;
  bool left = false;
  // The wait has no fixed end: it lasts while the page keeps taking keys in or sending their edits,
  // and ends once the page has stood still (a page that hangs, or a core that does not answer: what
  // is not sent then stays in the page's storage for the next start). Standing still is counted in
  // what this process sees, so that a loaded machine, which slows the page and this process alike,
  // is not taken for a page that stopped: as many answers in a row without a step forward as make
  // `stall_ms` of the page's own waiting (each question waits its bound in the page), and at least
  // `stall_ms` since the last step; or a question left unanswered for `stall_ms` of this process's
  // own ticks.
  guint stall_ms = 0;
  gint64 progress_at = 0;  // when the page last moved on (monotonic µs)
  guint still_answers = 0;  // answers in a row since the page last moved on
  guint unanswered_ticks = 0;  // ticks of the stall watch since the question in flight was asked
  bool asking = false;     // a question is in flight
  std::optional<std::pair<std::int64_t, std::int64_t>> progress;  // the page's keys seen and edits sending
  std::uint64_t asked_keys = 0;  // the keys handed on when the page was last asked
  gint64 ask_wanted_at = 0;  // when the next question was wanted (monotonic µs)
  // What a restart does once the page has sent what it keeps, right before the event loop ends.
  std::function<void()> on_left;
  // Key presses handed to the page since its document began: the close waits until the page has
  // seen as many (the web view hands keys on one at a time, behind a call made after them).
  std::uint64_t keys_to_page = 0;

  void create_window();
  void dispatch_to_page(const json::Ordered& item);
  void leave();
  void ask_page();
  void ask_soon();
  bool ask_when_display_handled();
  void answered(const json::Value& answer);
  void leave_now();
};

namespace {

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  const char* uri = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto finish = [reply, context](shell::CommandReply r) {
    std::string text;
    if (r.text.empty()) {
      json::Ordered wire = json::Ordered::object();
      wire["ok"] = r.ok;
      wire["value"] = std::move(r.value);
      text = dump(wire);
    } else {
      // The page's reply is one string: the reply's pieces written into it in turn.
      text.reserve(r.text.size() + 32);
      text = r.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
      r.text.each([&text](std::string_view piece) { text += piece; });
      text += '}';
    }
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!jsc_value_is_string(value)) {
    finish({false, "invalid IPC message"});
  } else if (!impl->bridge) {
    finish({false, "the application is still starting"});
  } else {
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    impl->bridge->handle(uri ? uri : "", message, finish);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && shell::is_app_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // Only the application's own pages are shown; other addresses open through the core.
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) impl->keys_to_page = 0;
  if (event == WEBKIT_LOAD_FINISHED && impl->hooks.loaded) impl->hooks.loaded();
}

// A key press reaches the web view: counted before the view hands it to the page.
gboolean on_key_to_page(GtkWidget*, GdkEvent*, gpointer data) {
  ++static_cast<DesktopApp::Impl*>(data)->keys_to_page;
  return FALSE;
}

// Runs only when the view did not take the press for the page: the page left it unhandled and the
// view sent it again through the window (it passes the view a second time), or the view kept it
// from the page. Either way it is not one more key the page will see.
gboolean on_key_not_to_page(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  if (impl->keys_to_page > 0) --impl->keys_to_page;
  return FALSE;
}

GdkPixbuf* window_icon() {
  auto png = shell::assets::status_mark_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* scaled = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) scaled = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_HYPER);
  }
  g_object_unref(loader);
  return scaled;
}

// How long leaving the application waits for a page that stands still (takes no key in and sends no
// edit); what is not sent by then stays in the page's storage, and the next start sends it.
constexpr guint kLeaveStallMs = 5000;
// How long one question to the page waits before it answers how far it got.
constexpr guint kLeaveAskMs = 500;
// The stall watch's tick.
constexpr guint kLeaveTickMs = 100;
// How long a question waits for the display's events to be handled before it is asked anyway.
constexpr gint64 kAskAfterEventsUs = 200 * 1000;

// That bound: kLeaveStallMs, unless HALVESTA_TEST_LEAVE_WAIT_SECONDS names another whole number of
// seconds (at most an hour): tests of what the page sends before the end lengthen it past anything a
// loaded machine could stall for, so that a decision is only ever missing by a fault.
guint leave_stall_ms() {
  const auto seconds = base::seconds_from_env("HALVESTA_TEST_LEAVE_WAIT_SECONDS", std::chrono::hours(1));
  return seconds ? static_cast<guint>(seconds->count()) * 1000 : kLeaveStallMs;
}

// The page's answer to "send what you keep": {"seen", "sending", "done"}, or nothing from a page
// without the hook (or gone), which has nothing to wait for.
void on_page_sent(GObject* view, GAsyncResult* result, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  json::Value answer = nullptr;
  if (value && jsc_value_is_object(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      try {
        answer = json::parse(text);
      } catch (const std::exception&) {
        answer = nullptr;
      }
      g_free(text);
    }
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  impl->answered(answer);
}

// Counts the ticks a question stays unanswered: time the process could not run (held up, or a
// loaded machine) is not counted, as a late timeout fires once however late it is.
gboolean on_leave_tick(gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  if (impl->left) return G_SOURCE_REMOVE;
  if (!impl->asking || ++impl->unanswered_ticks * kLeaveTickMs < impl->stall_ms) return G_SOURCE_CONTINUE;
  impl->leave_now();
  return G_SOURCE_REMOVE;
}

// The window's close is a way out of the application like any other: it waits for the page.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DesktopApp::Impl*>(data)->leave();
  return TRUE;
}

}  // namespace

// The one way out of the application: it first asks the page to send the edits it keeps (typed
// keys whose answer has not come) and ends once the page has seen every key handed to it and sent
// what they made, however long the backlog, or once the page has stood still for kLeaveStallMs (see
// `leave_stall_ms` and `stall_ms`); the page says on screen that it is finishing meanwhile. A way out
// may overtake keys the display has delivered already: a request by another road than the display's
// (the status item's menu over the session bus), and the window's own close too, which reaches the
// window while keys typed before it are still to be handled on a loaded machine. Before each
// question the keys are taken in first (one round trip to the display, then every event it sent
// is handled), so that the page is asked for all of them.
void DesktopApp::Impl::leave() {
  if (leave_asked) return;
  leave_asked = true;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !shell::is_app_page(uri)) {
    leave_now();
    return;
  }
  stall_ms = leave_stall_ms();
  progress_at = g_get_monotonic_time();
  g_timeout_add(kLeaveTickMs, on_leave_tick, this);
  ask_soon();
}

// The page is asked once every event the display sent so far has been handled (the keys among them):
// one round trip to the display, which has then sent everything it had, and the question waits while
// events are still to be handled (bounded, for a display that never stops sending). It waits at the
// display's own priority, so that the web view's traffic in a burst cannot hold it back.
void DesktopApp::Impl::ask_soon() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  ask_wanted_at = g_get_monotonic_time();
  g_timeout_add_full(G_PRIORITY_DEFAULT, 0, [](gpointer d) -> gboolean {
    return static_cast<DesktopApp::Impl*>(d)->ask_when_display_handled() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }, this, nullptr);
}

bool DesktopApp::Impl::ask_when_display_handled() {
  if (left) return true;
  if (gdk_events_pending() && g_get_monotonic_time() - ask_wanted_at < kAskAfterEventsUs) return false;
  ask_page();
  return true;
}

void DesktopApp::Impl::ask_page() {
  if (left || !view) return;
  asking = true;
  unanswered_ticks = 0;
  asked_keys = keys_to_page;
  std::string body = "const sent = window.__halvestaBeforeClose; return sent ? await sent(" +
                     std::to_string(std::min(kLeaveAskMs, stall_ms)) + ", " + std::to_string(asked_keys) + ") : null;";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_page_sent, this);
}

// Done once the page has seen every key handed on (also those that came after the question) and sent
// their edits; otherwise asked again, and given up on once it stands still (see `stall_ms`).
void DesktopApp::Impl::answered(const json::Value& answer) {
  if (left) return;
  asking = false;
  if (!answer.is_object()) {
    leave_now();
    return;
  }
  const auto number = [&answer](const char* key) -> std::int64_t {
    auto it = answer.find(key);
    return it != answer.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
  };
  const auto done = answer.find("done");
  if (done != answer.end() && done->is_boolean() && done->get<bool>() && keys_to_page <= asked_keys) {
    leave_now();
    return;
  }
  const std::pair<std::int64_t, std::int64_t> now{number("seen"), number("sending")};
  if (progress != now || keys_to_page > asked_keys) {
    progress = now;
    progress_at = g_get_monotonic_time();
    still_answers = 0;
  } else if (++still_answers * kLeaveAskMs >= stall_ms &&
             g_get_monotonic_time() - progress_at >= static_cast<gint64>(stall_ms) * 1000) {
    leave_now();
    return;
  }
  // keys the display delivered since are taken in first, as before the first question
  ask_soon();
}

void DesktopApp::Impl::leave_now() {
  if (left) return;
  left = true;
  if (on_left) on_left();
  g_application_quit(G_APPLICATION(app));
}

void DesktopApp::Impl::create_window() {
  const auto& cfg = shell::config::main_window();
  // Looked at before anything of WebKit opens the display's GL (the probe releases what it opened).
  gl = detect_display_gl();
  drawing = choose_drawing(gl);
  window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, cfg.title.c_str());
  // The configured size where the screen has room for it (a 1440 × 900 screen has not).
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  const auto [width, height] = shell::config::opening_size(cfg, area.width, area.height);
  gtk_window_set_default_size(window, width, height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", cfg.background.r, cfg.background.g,
                cfg.background.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  std::string data_dir = (platform::application_data_dir() / "webview").string();
  std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) /
                           std::string(platform::kApplicationIdentifier) / "webview").string();
  // The page's storage and cache are the user's alone: made so before the web view makes them.
  std::error_code unmade;  // the web view reports a folder it cannot make itself
  platform::ensure_private_directory(data_dir, 2, unmade);
  platform::ensure_private_directory(cache_dir, 2, unmade);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Web content runs in WebKit's bubblewrap sandbox.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  std::string app_scheme(shell::config::kAppScheme), asset_scheme(shell::config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), serve_asset, &owner->scope_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& scheme : {app_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string shim(page_shim[0].bytes());
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::halvesta", G_CALLBACK(on_ipc_message), this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
  if (drawing == WebViewDrawing::kSoftware) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GdkRGBA background{cfg.background.r / 255.0, cfg.background.g / 255.0, cfg.background.b / 255.0,
                     cfg.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_to_page), this);
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_not_to_page), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);

  std::string page = std::string(shell::config::kAppOrigin) + "/" + cfg.page;
  // The test and bench hook: the page opens at this fragment ("/project/ID") instead of where it was left.
  if (const char* fragment = std::getenv("HALVESTA_OPEN_FRAGMENT"); fragment && *fragment == '/' &&
      std::string_view(fragment).find_first_of("# ") == std::string_view::npos) {
    page += std::string("#") + fragment;
  }
  webkit_web_view_load_uri(view, page.c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

void DesktopApp::Impl::dispatch_to_page(const json::Ordered& item) {
  std::string script = "window.__HALVESTA__&&window.__HALVESTA__.__dispatch(" + dump(item) + ");";
  run_on_main([this, script] {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri || !shell::is_app_page(uri)) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::string> scheme_links(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  std::string prefix = std::string(shell::config::kDeepLinkScheme) + ":";
  for (const auto& a : args) {
    if (base::to_lower_ascii(a.substr(0, prefix.size())) == prefix) links.push_back(a);
  }
  return links;
}

DesktopApp::DesktopApp(std::vector<std::string> argv, Hooks hooks) : impl_(std::make_unique<Impl>()), argv_(std::move(argv)) {
  impl_->owner = this;
  impl_->hooks = std::move(hooks);
  launch_links_ = scheme_links(std::vector<std::string>(argv_.begin() + (argv_.empty() ? 0 : 1), argv_.end()));
}

DesktopApp::~DesktopApp() = default;

GtkWindow* DesktopApp::main_window() const { return impl_->window; }

void DesktopApp::set_bridge(std::shared_ptr<shell::IpcBridge> bridge) { impl_->bridge = std::move(bridge); }

namespace {

void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  impl->create_window();
  try {
    if (impl->hooks.setup) impl->hooks.setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Halvesta: start-up failed: %s\n", e.what());
    impl->failed = true;
    g_application_quit(G_APPLICATION(impl->app));
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  if (impl->failed) return 1;
  // The launch links of this process were handled by the set-up step; later launches forward theirs.
  if (g_application_command_line_get_is_remote(command_line)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    auto links = scheme_links(args);
    if (!links.empty() && impl->hooks.links) impl->hooks.links(links);
  }
  if (impl->window) gtk_window_present(impl->window);
  return 0;
}

// After a restart the new process waits (bounded) until the old one has gone, so that it
// becomes the running instance instead of forwarding to it.
void wait_for_previous_instance() {
  const char* pid_text = std::getenv(kRestartEnv);
  if (!pid_text) return;
  pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  for (int i = 0; pid > 0 && i < 100 && (::kill(pid, 0) == 0 || errno != ESRCH); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::unsetenv(kRestartEnv);
}

// Whether an instance of the application runs on `bus`, the one a launch hands its command line to.
bool instance_running(GDBusConnection* bus, const std::string& id) {
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", id.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

int DesktopApp::run() {
  wait_for_previous_instance();
  std::string id(platform::kApplicationIdentifier);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A launch that finds the window open hands it its command line over the session bus and needs
  // no display of its own; any other needs one to open the window on.
  if (!gtk_init_check(nullptr, nullptr) && !instance_running(bus, id)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "halvesta: the display named by DISPLAY (\"%s\") cannot be opened; unset DISPLAY to use the browser "
                 "mode, which serves the interface on a loopback address for a browser instead of opening the window.\n",
                 display ? display : "");
    if (bus) g_object_unref(bus);
    return 1;
  }
  if (bus) {
    g_object_unref(bus);
  } else {
    std::fprintf(stderr, "Halvesta: no session bus; later launches cannot reach this instance\n");
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  impl_->app = gtk_application_new(id.c_str(), flags);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv_.size()), argv.data());
  if (impl_->failed) return 1;
  if (impl_->exit_requested) return impl_->exit_code;
  return status;
}

json::Value DesktopApp::drawing() const {
  const char* policy = "always";
  if (impl_->view) {
    switch (webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(impl_->view))) {
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER: policy = "never"; break;
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND: policy = "on-demand"; break;
      default: break;
    }
  }
  return {{"drawing", drawing_name(impl_->drawing)},
          {"renderer", impl_->gl.renderer ? json::Value(*impl_->gl.renderer) : json::Value(nullptr)},
          {"accelerationPolicy", policy}};
}

void DesktopApp::snapshot(const std::filesystem::path& png, std::function<void(bool)> done) {
  struct Job {
    std::filesystem::path png;
    std::function<void(bool)> done;
  };
  run_on_main([this, job = new Job{png, std::move(done)}] {
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          bool ok = false;
          if (surface) {
            std::string tmp = job->png.string() + ".tmp";
            ok = cairo_surface_write_to_png(surface, tmp.c_str()) == CAIRO_STATUS_SUCCESS &&
                 std::rename(tmp.c_str(), job->png.c_str()) == 0;
            cairo_surface_destroy(surface);
          }
          job->done(ok);
        },
        job);
  });
}

void DesktopApp::show_application() {
  // A GTK application cannot be hidden as a whole; its window is shown below.
}

bool DesktopApp::has_window(std::string_view label) {
  return label == shell::config::main_window().label && impl_->window != nullptr;
}

namespace {
void require_window(DesktopApp::Impl& impl, std::string_view label) {
  if (label != shell::config::main_window().label || !impl.window) throw std::runtime_error("window not found");
}
}  // namespace

void DesktopApp::unminimize_window(std::string_view label) {
  require_window(*impl_, label);
  gtk_window_deiconify(impl_->window);
}

void DesktopApp::show_window(std::string_view label) {
  require_window(*impl_, label);
  gtk_widget_show(GTK_WIDGET(impl_->window));
}

void DesktopApp::focus_window(std::string_view label) {
  require_window(*impl_, label);
  gtk_window_present(impl_->window);
}

void DesktopApp::exit(int code) {
  run_on_main([this, code] {
    impl_->exit_code = code;
    impl_->exit_requested = true;
    impl_->leave();
  });
}

namespace {

// Starts a new instance of the application with the arguments this one was started with, but its links.
void spawn_next_instance(const std::vector<std::string>& launched) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> args = {ec ? std::string("/proc/self/exe") : exe.string()};
  for (std::size_t i = 1; i < launched.size(); ++i) {
    if (scheme_links({launched[i]}).empty()) args.push_back(launched[i]);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, kRestartEnv, std::to_string(::getpid()).c_str(), TRUE);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "Halvesta: restart failed: %s\n", error->message);
    g_error_free(error);
  }
  g_strfreev(env);
}

}  // namespace

void DesktopApp::restart() {
  // The new instance starts once the page has sent what it keeps, as this one ends (it waits for
  // this one to have gone).
  run_on_main([this] {
    impl_->on_left = [this] { spawn_next_instance(argv_); };
    this->exit(0);
  });
}

namespace {

json::Value monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json::Value(model) : json::Value(nullptr)},
          {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
          {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
          {"scaleFactor", static_cast<double>(scale)}};
}

}  // namespace

json::Value DesktopApp::window_command(std::string_view command, const json::Value& args) {
  return call_on_main([this, command = std::string(command), args]() -> json::Value {
    GtkWindow* w = impl_->window;
    if (command == "framework_version") {
      return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
             "." + std::to_string(webkit_get_micro_version());
    }
    if (command == "get_all_windows") return json::Value::array({shell::config::main_window().label});
    if (command == "get_all_webviews") {
      return json::Value::array({{{"label", shell::config::main_window().label}, {"windowLabel", shell::config::main_window().label}}});
    }
    if (!w) throw std::runtime_error("window not found");
    GtkWidget* widget = GTK_WIDGET(w);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    int scale = gtk_widget_get_scale_factor(widget);
    auto size = [scale](int width, int height) { return json::Value{{"width", width * scale}, {"height", height * scale}}; };
    auto point = [scale](int x, int y) { return json::Value{{"x", x * scale}, {"y", y * scale}}; };
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (command == "title") return gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    if (command == "scale_factor") return static_cast<double>(scale);
    if (command == "inner_size" || command == "webview_size") {
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(impl_->view), &a);
      return size(a.width, a.height);
    }
    if (command == "outer_size" || command == "outer_position") {
      GdkRectangle r{};
      if (gdk) gdk_window_get_frame_extents(gdk, &r);
      return command == "outer_size" ? size(r.width, r.height) : point(r.x, r.y);
    }
    if (command == "inner_position") {
      int x = 0, y = 0;
      if (gdk) gdk_window_get_origin(gdk, &x, &y);
      return point(x, y);
    }
    if (command == "webview_position") return point(0, 0);
    if (command == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (command == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (command == "is_maximized") return gtk_window_is_maximized(w) != 0;
    if (command == "is_focused") return gtk_window_is_active(w) != 0;
    if (command == "is_decorated") return gtk_window_get_decorated(w) != 0;
    if (command == "is_resizable" || command == "is_maximizable") return gtk_window_get_resizable(w) != 0;
    if (command == "is_minimizable" || command == "is_closable") return true;
    if (command == "is_visible") return gtk_widget_get_visible(widget) != 0;
    if (command == "is_enabled") return gtk_widget_get_sensitive(widget) != 0;
    if (command == "is_always_on_top") return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    if (command == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark ? "dark" : "light";
    }
    if (command == "current_monitor") return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
    if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (command == "available_monitors") {
      json::Value all = json::Value::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return all;
    }
    if (command == "monitor_from_point") {
      auto coord = [&args](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_number() ? static_cast<int>(it->get<double>()) : 0;
      };
      return monitor_json(gdk_display_get_monitor_at_point(display, coord("x") / scale, coord("y") / scale));
    }
    if (command == "cursor_position") {
      int x = 0, y = 0;
      if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      }
      return point(x, y);
    }
    if (command == "activity_name" || command == "scene_identifier") return nullptr;  // not on this system
    if (command == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      return nullptr;
    }
    if (command == "internal_toggle_devtools") return nullptr;  // the inspector is off in this build
    throw std::runtime_error("Command " + command + " is not available in this build");
  });
}

void DesktopApp::emit(std::string_view event, const json::Value& payload) { emit(event, json::Ordered(payload)); }

void DesktopApp::emit(std::string_view event, const json::Ordered& payload) {
  json::Ordered item = json::Ordered::object();
  item["event"] = std::string(event);
  item["payload"] = payload;
  impl_->dispatch_to_page(item);
}

void DesktopApp::channel(std::string_view, std::uint64_t channel_id, const json::Value& message) {
  json::Ordered item = json::Ordered::object();
  item["channel"] = channel_id;
  item["message"] = json::Ordered(message);
  impl_->dispatch_to_page(item);
}

}  // namespace halvesta::platform::gtk
