// The main display's profile: the root window's "_ICC_PROFILE" property of the X server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures.h"
#include "images/color_engine.h"

// Xlib's macros (Status, None, ...) are kept out of the code above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace display_profile_test {

using namespace halvesta;
using namespace halvesta::images;
using namespace halvesta::testing;

namespace {

TEST(DisplayProfile, IsUnavailableWithoutADisplay) {
  const char* display = std::getenv("DISPLAY");
  // The value is copied because the pointer from getenv need not stay valid once the variable is
  // removed; the test below needs it restored.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  const AppError e = error_of([] { display_profile_bytes(); });
  EXPECT_EQ(e.code(), "COLOR_DISPLAY_UNAVAILABLE");
  EXPECT_EQ(e.message(), "无法获取主显示器色彩空间");
  // This form hands the same failure back as a value instead of throwing it.
  const DisplayProfileResult result = display_profile_result();
  ASSERT_TRUE(std::holds_alternative<AppError>(result));
  EXPECT_EQ(std::get<AppError>(result).message(), "无法获取主显示器色彩空间");
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(DisplayProfile, IsReadFromTheRootWindowOnEveryCall) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) GTEST_SKIP() << "no X server (the test scripts run one under xvfb-run)";
  const Window root = DefaultRootWindow(x);
  const Atom atom = XInternAtom(x, "_ICC_PROFILE", False);
  const std::string profile = test_profile({});
  // With format 8 the server counts elements in bytes, so the profile's size is passed as it is.
  XChangeProperty(x, root, atom, XA_CARDINAL, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(profile.data()), static_cast<int>(profile.size()));
  // Xlib buffers requests; XSync waits until the server has handled them, so the property is in
  // place before the profile is read.
  XSync(x, False);
  EXPECT_EQ(display_profile_bytes(), profile);

  XDeleteProperty(x, root, atom);
  XSync(x, False);
  // The profile was read successfully a moment ago, so a result kept from that call would fail
  // here.
  const AppError e = error_of([] { display_profile_bytes(); });
  EXPECT_EQ(e.code(), "COLOR_DISPLAY_UNAVAILABLE");
  EXPECT_EQ(e.message(), "显示器色彩空间未提供 ICC 配置");
  XCloseDisplay(x);
}

}  // namespace

}  // namespace display_profile_test
