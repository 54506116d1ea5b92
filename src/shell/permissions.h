#pragma once
// Window permissions: which framework and plug-in commands ("plugin:<namespace>|<command>") the
// page may call. The tables are built once from constants and never change at run time. The
// application's own commands are not subject to them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::shell::permissions {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // commands allowed
  std::vector<std::string> deny;   // commands denied
};

struct Manifest {
  std::string name;                              // namespace, e.g. "core:window"
  std::vector<std::string> commands;             // in catalogue order
  std::vector<std::string> default_set;          // permission or set identifiers, in order
  std::map<std::string, Permission> permissions;  // by identifier
};

// One grant of a command: local content only, for windows whose label matches a pattern.
struct Grant {
  bool local_only = true;
  std::vector<std::string> window_patterns;
};

// The 14 manifests in namespace order.
const std::vector<Manifest>& manifests();
// Command key → grants: the union of what the default sets of "core", "updater" and "process"
// allow, granted to the window "main".
const std::map<std::string, std::vector<Grant>>& resolved();
// "plugin:" + namespace without "core:" + "|" + command.
std::string command_key(std::string_view ns, std::string_view command);

// The access check for a call from web content: nothing when allowed, else the refusal text
// "Command <key> not allowed by ACL". `local` is whether the calling page is the application's
// own embedded content.
std::optional<std::string> check(std::string_view key, std::string_view window_label, bool local);

}  // namespace halvesta::shell::permissions
