/*
 * Runs a small GLib main loop on a separate thread, claims the watcher's bus name there and
 * records which client registers a status item. A test constructs the watcher, checks that the
 * name was obtained, starts the application and polls for the registered bus name and object path.
 * With that pair the free functions make blocking D-Bus calls from the test's own thread: read an
 * item property, list the menu's entries, click one by its id. The loop thread and the test thread
 * share the loop pointer and the ownership flag as atomics, and the registration under a mutex.
 */
#pragma once
// A status-bar host for the desktop tests: a fake StatusNotifier watcher on the session bus that
// receives the application's status item, and the item's menu read and clicked over the dbusmenu
// protocol.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvesta::testing {

inline constexpr const char* kWatcherXml = R"(<node>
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
  // Returns once the bus name is owned or after about 60 seconds (6000 sleeps of 10 ms), so a
  // caller has to check owned() before relying on the watcher.
  FakeWatcher() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      // GDBus delivers callbacks to the context that is the thread default when an object is
      // exported or a name requested. This push must therefore come before both, or the handlers
      // would be queued on a context that this thread's loop does not run.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // The handlers capture nothing because GLib takes plain function pointers; the watcher
      // reaches them through the user data given at registration.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeWatcher*>(data);
            if (std::string(method) == "RegisterStatusNotifierItem") {
              const gchar* item = nullptr;
              g_variant_get(params, "(&s)", &item);
              std::lock_guard lock(self->mutex_);
              // The sender is the caller's unique bus name, so the item is addressed by connection
              // whatever its argument says. Both strings are copied here because the "&s" argument
              // is borrowed from the call's parameters.
              self->sender_ = sender;
              // A client may pass an object path or a bus name. "/org/example/Item" is kept as the
              // path, while "org.example.Item" has no leading slash and gives the default path.
              self->path_ = item && item[0] == '/' ? item : "/StatusNotifierItem";
            }
            // Both methods are answered with an empty reply. The lock is already released, and a
            // registration is stored before its caller hears back.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
             gpointer) -> GVariant* {
            std::string p = property;
            if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (p == "ProtocolVersion") return g_variant_new_int32(0);
            // The remaining property is the list of items, which stays empty even after a
            // registration; tests read the item through item() instead.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      // the connection is the process's shared one: what is exported on it goes with this watcher
      const guint exported = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                                               &vtable, this, nullptr, nullptr);
      // The name is requested after the object is exported, so a client that sees the name appear
      // finds the object behind it. The acquired callback needs the running loop, which is why the
      // constructor waits for the flag instead of setting it here.
      owner_ = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                            [](GDBusConnection*, const gchar*, gpointer data) {
                                              static_cast<FakeWatcher*>(data)->owned_ = true;
                                            },
                                            nullptr, this, nullptr);
      g_main_loop_run(loop_);
      // Reached after the destructor quits the loop. The name and the object are withdrawn while
      // the connection reference is still held, and the context goes last because the loop was
      // built on it.
      g_bus_unown_name(owner_);
      g_dbus_connection_unregister_object(bus, exported);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    for (int i = 0; i < 6000 && !owned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waits until the thread has published its loop, asks it to quit and joins. The join must finish
  // before the members go away, since the callbacks and the thread body use them through this.
  ~FakeWatcher() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // The registered item's bus name and object path, once it has registered.
  std::optional<std::pair<std::string, std::string>> item() {
    // Taken because the loop thread may be writing both strings at this moment; the returned pair
    // is a copy. A later registration replaces an earlier one, so this gives the latest.
    std::lock_guard lock(mutex_);
    if (sender_.empty()) return std::nullopt;
    return std::make_pair(sender_, path_);
  }

 private:
  std::thread thread_;
  // Written by the loop thread and read by the destructor on another thread; null means that the
  // thread has not created its loop yet.
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> owned_{false};
  guint owner_ = 0;
  // Guards sender_ and path_, which belong together. An empty sender_ stands for "nothing
  // registered yet".
  std::mutex mutex_;
  std::string sender_, path_;
};

// Returns the unpacked value with a reference that the caller must release, or null when the call
// fails, takes longer than 5 seconds or replies with another type than "(v)".
inline GVariant* item_property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* property) {
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The menu's entries (dbusmenu id, label or "-" for a separator), top level only.
inline std::vector<std::pair<int, std::string>> menu_entries(GDBusConnection* bus, const std::string& name,
                                                      const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> out;
  const gchar* none[] = {nullptr};
  // Asks from the root entry 0 with depth -1, meaning no depth limit, and an empty name list,
  // meaning all properties. In the reply, child 1 is the root's layout, itself a triple of id,
  // properties and children.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children array holds variants, so each element is unboxed once before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // A missing key or one of another type leaves the pointer null. The strings found are borrowed
    // from props, so they must be copied into the result before props is released.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    // The separator type wins over a label. An entry with neither gives an empty string, so it
    // still appears with its id and can be clicked.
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

// Clicks the menu entry `id` of the item's menu, as a status-bar host does.
inline void click_entry(GDBusConnection* bus, const std::string& name, const std::string& menu_path, int id) {
  // The arguments are the entry id, the event name, an unused integer as event data and timestamp
  // 0. The call blocks until the application answers or 5 seconds pass; a failed click is not
  // reported, so a test has to check its effect.
  GVariant* done = g_dbus_connection_call_sync(bus, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (done) g_variant_unref(done);
}

}  // namespace halvesta::testing
