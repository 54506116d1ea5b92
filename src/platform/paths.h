#pragma once
// Path resolver: where the application keeps its data and finds its installed resources.
#include <filesystem>
#include <string_view>

namespace halvesta::platform {

// Reverse-domain application identifier (28 characters); names the data directory and the
// keychain service prefix of the cloud session.
inline constexpr std::string_view kApplicationIdentifier = "app.corvalen.halvesta.studio";

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier.
std::filesystem::path application_data_dir();
// The data root: application_data_dir() joined with "Corvalen".
std::filesystem::path data_root();
// Whether a text can name a file here as it is: a path holding a NUL byte would be cut short at
// it by every system call, naming another file, so it is refused wherever a path comes in.
bool is_path_text(std::string_view text);

// Installed resources ("resources/..."): HALVESTA_RESOURCE_DIR when set, else the folder
// "resources" beside the running executable (the build tree) or, installed, <prefix>/share/halvesta
// (see paths.cpp).
std::filesystem::path resource_dir();

}  // namespace halvesta::platform
