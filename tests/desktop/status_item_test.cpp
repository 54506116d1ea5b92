// The application's status item on a desktop that has a status-bar host: a fake StatusNotifier
// watcher on the session bus receives the item, reads its menu over the dbusmenu protocol and
// clicks "Quit", which ends the application with exit status 0.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvesta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GDBus dispatches only what is declared here, and checks argument types against it before the
// handlers run, which is why they can unpack parameters without testing their type.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// A status-bar host's watcher, served on its own thread and main context.
class FakeWatcher {
 public:
  // Returns once the bus has granted the watcher name, or after about a minute without it, so
  // callers check `owned()` before they start the application.
  FakeWatcher() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      // Object registration and name ownership deliver their callbacks to the context that is the
      // thread's default when they are called, so this push has to come before both. The handlers
      // then run on this thread, even while the test thread is blocked in a synchronous call.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // The handlers are plain C callbacks and can't capture, so the object reaches them through
      // the user data pointer.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeWatcher*>(data);
            if (std::string(method) == "RegisterStatusNotifierItem") {
              const gchar* item = nullptr;
              // `&s` borrows the string from `params`, so it isn't freed here and is copied into
              // `path_` while the call is still alive.
              g_variant_get(params, "(&s)", &item);
              std::lock_guard lock(self->mutex_);
              // The caller's unique bus name is kept whatever the argument says, so later calls go
              // to the connection that registered.
              self->sender_ = sender;
              // The argument may be an object path or a bus name. `/a/b` is kept as the path,
              // while `org.x.Item` or an empty string gives the conventional
              // `/StatusNotifierItem`.
              self->path_ = item && item[0] == '/' ? item : "/StatusNotifierItem";
            }
            // Neither declared method returns anything, so both get an empty reply; a call left
            // unanswered would keep its sender waiting until it timed out.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
             gpointer) -> GVariant* {
            std::string p = property;
            if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (p == "ProtocolVersion") return g_variant_new_int32(0);
            // Reached for the list of registered items, which is reported as empty even after one
            // has registered.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      // The object is registered before the name is claimed, so a client that reacts to the name
      // appearing finds something to talk to.
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      owner_ = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                            [](GDBusConnection*, const gchar*, gpointer data) {
                                              static_cast<FakeWatcher*>(data)->owned_ = true;
                                            },
                                            nullptr, this, nullptr);
      // Blocks until the destructor quits the loop. The name callback above can't run before this
      // point either, so `owned_` turns true only once requests are being served.
      g_main_loop_run(loop_);
      g_bus_unown_name(owner_);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    // The flag is set on the other thread; 6000 rounds of 10 ms bound the wait.
    for (int i = 0; i < 6000 && !owned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop pointer is null until the thread has made the loop, so it is awaited first. Joining
  // before the members go away matters because the callbacks hold a raw pointer to this object.
  ~FakeWatcher() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // The registered item's bus name and object path, once it has registered.
  std::optional<std::pair<std::string, std::string>> item() {
    // Registration arrives on the watcher's thread, and the lock keeps the sender and path a
    // matching pair. An empty sender means nothing has registered yet.
    std::lock_guard lock(mutex_);
    if (sender_.empty()) return std::nullopt;
    return std::make_pair(sender_, path_);
  }

 private:
  // Started in the constructor's body rather than its initializer list, so the members declared
  // after it exist before the thread touches them.
  std::thread thread_;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> owned_{false};
  // Used by the watcher thread alone, so it needs no lock.
  guint owner_ = 0;
  // Guards `sender_` and `path_`.
  std::mutex mutex_;
  std::string sender_, path_;
};

// Reads one property of the status item, waiting at most five seconds. Null means the call failed;
// otherwise the caller owns the value and must unref it.
GVariant* item_property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* property) {
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacking `v` yields a new reference to the inner value, which therefore outlives the reply.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The menu's entries (dbusmenu id, label or "-" for a separator), top level only.
std::vector<std::pair<int, std::string>> menu_entries(GDBusConnection* bus, const std::string& name,
                                                      const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* none[] = {nullptr};
  // Asks from the root entry 0, to unlimited depth (-1), and with an empty name list, which stands
  // for all properties. The reply holds a revision and then the layout, itself an id, its
  // properties and its children, hence the indexes 1 and 2 below.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child comes wrapped in a variant and has to be unboxed before its id and properties can
    // be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // Both strings are borrowed from `props` and stay null when the property is absent. They are
    // copied into `out` before `props` is released.
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    out.emplace_back(id, type && std::string(type) == "separator" ? "-" : (label ? label : ""));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

TEST(StatusItem, ShowsItsMenuAndQuitEndsTheApplicationWithStatusZero) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  // The watcher has to be on the bus before the application starts, so that a host is there from
  // its first look.
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  testing::TempDir root;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache-home").string()};
  testing::ChildProcess app({HALVESTA_APP_PATH}, env, root / "app.err");
  const fs::path err = root / "app.err";
  ASSERT_TRUE(app.started());

  ASSERT_TRUE(testing::wait_for([&] { return watcher.item().has_value(); }, 60s)) << testing::read_file(err);
  auto [name, item_path] = *watcher.item();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  // The init-captures copy the two names because structured bindings can't be captured by
  // reference before C++20. A missing or non-string property reads as an empty text, which fails
  // the comparisons below.
  auto text_property = [&, name = name, item_path = item_path](const char* property) {
    GVariant* v = item_property(bus, name, item_path, property);
    std::string text = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    if (v) g_variant_unref(v);
    return text;
  };
  EXPECT_EQ(text_property("Id"), "halvesta.status");
  EXPECT_EQ(text_property("Title"), "Halvesta");
  EXPECT_EQ(text_property("IconName"), "halvesta-status-symbolic");
  GVariant* menu = item_property(bus, name, item_path, "Menu");
  ASSERT_NE(menu, nullptr);
  std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);

  std::vector<std::pair<int, std::string>> entries;
  // The item can register before its menu is filled, so the menu is read again until it has three
  // entries. The result is ignored because the assertion below reports the count.
  testing::wait_for([&] { return (entries = menu_entries(bus, name, menu_path)).size() == 3; }, 20s);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].second, "Open Halvesta");
  EXPECT_EQ(entries[1].second, "-");
  EXPECT_EQ(entries[2].second, "Quit Halvesta");
  // The application's error output must not mention a status-bar host, as one was present
  // throughout.
  EXPECT_EQ(testing::read_file(err).find("status-bar host"), std::string::npos);

  // The arguments are the entry's id, the event name, unused data and a zero timestamp. The
  // application may be gone before it replies, so a null reply is accepted and the exit status
  // decides.
  GVariant* done = g_dbus_connection_call_sync(
      bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entries[2].first, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (done) g_variant_unref(done);
  g_object_unref(bus);
  EXPECT_EQ(app.wait_exit(30s), 0) << "Quit did not end the application with status 0";
}

}  // namespace
}  // namespace halvesta
