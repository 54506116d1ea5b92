// How the web view draws follows the display's OpenGL: a software rasterizer (or none) draws the
// page without accelerated compositing, a GPU keeps WebKit's accelerated path; and under the test
// display (Xvfb, no GPU) the probe finds the software rasterizer and the window draws in software.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/gtk/web_view_drawing.h"

namespace halvesta::platform::gtk {
namespace {

TEST(WebViewDrawing, FollowsWhatTheDisplayCanDo) {
  struct Case {
    std::optional<std::string> always_software;
    std::optional<std::string> renderer;
    WebViewDrawing drawing;
  };
  const auto software = WebViewDrawing::kSoftware, accelerated = WebViewDrawing::kAccelerated;
  const Case cases[] = {
      // software rasterizers, also under another layer
      {std::nullopt, "llvmpipe (LLVM 15.0.6, 256 bits)", software},
      {std::nullopt, "LLVMPIPE", software},
      {std::nullopt, "softpipe", software},
      {std::nullopt, "Software Rasterizer", software},
      {std::nullopt, "zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", software},
      {std::nullopt, "Google SwiftShader", software},
      {std::nullopt, "D3D12 (Microsoft Basic Render Driver)", software},
      // no GL context at all: nothing to accelerate with
      {std::nullopt, std::nullopt, software},
      // GPUs keep the accelerated path
      {std::nullopt, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", accelerated},
      {std::nullopt, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", accelerated},
      {std::nullopt, "NVIDIA GeForce RTX 3060/PCIe/SSE2", accelerated},
      {std::nullopt, "virgl (Apple M1)", accelerated},
      // a context that does not name its renderer is taken for a renderer
      {std::nullopt, "", accelerated},
      // software asked for, as Mesa reads the variable
      {"1", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", software},
      {"true", "NVIDIA GeForce RTX 3060/PCIe/SSE2", software},
      {"YES", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", software},
      {"0", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", accelerated},
      {"false", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", accelerated},
      {"", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", accelerated},
      {"0", "llvmpipe (LLVM 15.0.6, 256 bits)", software},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_drawing({c.always_software, c.renderer}), c.drawing)
        << c.always_software.value_or("(unset)") << " / " << c.renderer.value_or("(no context)");
  }
}

TEST(WebViewDrawing, FindsTheSoftwareRasterizerOfTheTestDisplay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test.sh provides one)";
  const DisplayGl gl = detect_display_gl();
  // The test display has no GPU: either no context at all or one on a software rasterizer.
  EXPECT_EQ(choose_drawing(gl), WebViewDrawing::kSoftware) << gl.renderer.value_or("(no context)");
  // The probe releases the display: a second one finds the same.
  const DisplayGl again = detect_display_gl();
  EXPECT_EQ(again.renderer, gl.renderer);
}

}  // namespace
}  // namespace halvesta::platform::gtk
