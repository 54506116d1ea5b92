/*
 * Builds a status item with a menu and reports clicks by entry id. `available` asks the session
 * bus whether a watcher owns its name; `create` makes the menu, writes the icon to a temporary
 * folder and returns an `IndicatorItem` that holds the indicator, the clickable entries and that
 * folder. The folder has to last as long as the item, since the indicator loads its icon from
 * there by name.
 */
#include "platform/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <stdexcept>

namespace halvesta::platform::gtk {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// Themes recolour "-symbolic" icons for light and dark panels, as a template image would be.
constexpr const char* kIconName = "halvesta-status-symbolic";

class IndicatorItem : public TrayItem {
 public:
  IndicatorItem(AppIndicator* indicator, std::map<std::string, GtkWidget*> items, std::string icon_dir)
      : indicator_(indicator), items_(std::move(items)), icon_dir_(std::move(icon_dir)) {}
  // The indicator is released before the folder it uses as its icon path; with `ec`, a failed
  // removal does not throw out of the destructor.
  ~IndicatorItem() override {
    g_object_unref(indicator_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }
  void set_label(const std::string& id, const std::string& label) override {
    // Separators are not in the map, so their ids throw like unknown ones.
    auto it = items_.find(id);
    if (it == items_.end()) throw std::runtime_error("menu item " + id + " not found");
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  }

 private:
  AppIndicator* indicator_;
  // Borrowed pointers: the widgets belong to the menu, which the indicator keeps alive.
  std::map<std::string, GtkWidget*> items_;
  std::string icon_dir_;
};

// User data of one entry's "activate" handler, with its own copy of the callback; the closure's
// destroy notify deletes it.
struct Activation {
  std::string id;
  std::function<void(const std::string&)> on_event;
};

// Writes the icon as a PNG into a new private folder; empty when it cannot (no icon then).
std::string write_icon(const TrayIcon& icon) {
  gchar* dir = g_dir_make_tmp("halvesta-tray-XXXXXX", nullptr);
  if (!dir) return {};
  std::string folder = dir;
  g_free(dir);
  // The pixbuf borrows the pixels without copying them, and `icon.rgba` must hold width * 4 bytes
  // for each row: a 22 by 22 icon needs 88 * 22 = 1936 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  std::string file = folder + "/" + kIconName + ".png";
  bool ok = pixbuf && gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return {};
  }
  return folder;
}

}  // namespace

bool GtkTray::available() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // Stays false when the call fails or takes longer than 2000 ms, so no answer means no tray.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

std::unique_ptr<TrayItem> GtkTray::create(const TrayItemSpec& spec, std::function<void(const std::string&)> on_event) {
  GtkWidget* menu = gtk_menu_new();
  std::map<std::string, GtkWidget*> items;
  for (const auto& entry : spec.menu) {
    GtkWidget* item = entry.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.separator()) {
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            a->on_event(a->id);
          }),
          new Activation{entry.id, on_event}, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          G_CONNECT_DEFAULT);
      // With a repeated id the last entry wins, and `set_label` reaches only that one.
      items[entry.id] = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK 3 widgets start hidden; without this the entries would be missing from the menu.
  gtk_widget_show_all(menu);

  std::string icon_dir = spec.icon ? write_icon(*spec.icon) : std::string();
  AppIndicator* indicator =
      icon_dir.empty() ? app_indicator_new(spec.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                       : app_indicator_new_with_path(spec.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     icon_dir.c_str());
  if (!indicator) throw std::runtime_error("the status item cannot be created");
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator starts passive, which keeps it hidden.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_unique<IndicatorItem>(indicator, std::move(items), std::move(icon_dir));
}

}  // namespace halvesta::platform::gtk
