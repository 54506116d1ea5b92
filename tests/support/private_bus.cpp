/*
 * Runs a D-Bus session bus, and on request a keyring daemon, as child processes with their files
 * in one folder. The constructor writes the config, launches the bus and waits for its socket to
 * appear; start_keyring needs that bus and then polls it until the secrets name has an owner.
 */
#include "support/private_bus.h"

#include <cstdlib>
#include <fstream>

namespace halvesta::testing {

PrivateBus::PrivateBus(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  const std::filesystem::path config = folder_ / "bus.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // config before the daemon is launched to read it.
  std::ofstream(config) << "<busconfig><type>session</type><listen>" << address()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()},
      std::vector<std::string>{}, folder_ / "bus.log");
  started_ = bus_->started() &&
             wait_for([&] { return std::filesystem::exists(folder_ / "bus"); }, std::chrono::seconds(60));
}

bool PrivateBus::start_keyring() {
  if (!started_) return false;
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + address();
  const std::filesystem::path home = folder_ / "keyring-home";
  std::filesystem::create_directories(home);
  // keyring_ is declared after bus_, so on destruction the daemon is ended before the bus it talks
  // to.
  keyring_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"},
      std::vector<std::string>{bus, "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_RUNTIME_DIR=" + home.string()},
      folder_ / "keyring.log");
  // wait_for cannot interrupt a running check, so the query has its own five-second timeout; grep
  // turns the printed reply into the exit status that is tested below.
  const std::string ask = "env " + bus +
                          " /usr/bin/timeout 5 /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                          "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                          "2>/dev/null | grep -q 'boolean true'";
  return keyring_->started() && wait_for([&] { return std::system(ask.c_str()) == 0; }, std::chrono::seconds(60));
}

}  // namespace halvesta::testing
