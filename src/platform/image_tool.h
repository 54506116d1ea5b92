#pragma once
// Running the image decoder helper (tools/decoder) that renders HEIC, HEIF and camera raw files:
// a child process started from an argument array (no shell, no search path), its output
// collected, and a time-out after which its whole process group is killed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvesta::platform {

struct ProcessOutcome {
  bool timed_out = false;
  bool signaled = false;  // ended by a signal (also after a time-out)
  int exit_code = -1;     // when it exited normally
  std::string out;        // standard output and error, each cut at 4 MiB
  std::string err;
};

// Starts argv[0] (a path) with the arguments argv, standard input from /dev/null, in a process
// group of its own, and waits for it at most `timeout`. Throws std::system_error with the
// operating system's error when it cannot be started.
ProcessOutcome run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

struct ImageToolSettings {
  std::filesystem::path path;                       // the helper executable
  std::chrono::milliseconds render_timeout{120'000};  // one render
  std::chrono::milliseconds query_timeout{30'000};    // one dimension query
};

// The helper's file name.
inline constexpr const char* kImageToolName = "halvesta-decoder";
// The helper that belongs to `program`: beside it, else in the installed layout's lib/halvesta
// folder next to the program's own folder. When neither holds one, the path beside the program
// (which then fails to start). Nothing else is looked at: no search path, no folder named at build time.
ImageToolSettings image_tool_for(const std::filesystem::path& program);
// The helper of the running executable (/proc/self/exe).
ImageToolSettings default_image_tool();
// The settings in use (the default until replaced; tests and benchmarks replace them).
ImageToolSettings image_tool();
void set_image_tool(ImageToolSettings settings);

}  // namespace halvesta::platform
