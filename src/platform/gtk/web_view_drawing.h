#pragma once
// How the web view draws on this display. Where OpenGL is only a software rasterizer (llvmpipe on
// Xvfb, a virtual machine without a GPU, LIBGL_ALWAYS_SOFTWARE), WebKit's accelerated compositing
// draws every frame twice on the CPU (the layers, then their composition through the emulated GPU),
// and drawing the page directly is about twice as fast; where a GPU renders, WebKit keeps its
// default, the accelerated path.
#include <optional>
#include <string>

namespace halvesta::platform::gtk {

// What was found out about the display's OpenGL.
struct DisplayGl {
  // The value of LIBGL_ALWAYS_SOFTWARE, when set.
  std::optional<std::string> always_software;
  // GL_RENDERER of a context made on the display; nothing when none could be made.
  std::optional<std::string> renderer;
};

enum class WebViewDrawing {
  kAccelerated,  // WebKit's default: accelerated compositing through the GPU
  kSoftware,     // no accelerated compositing: the page drawn directly
};

// The drawing for what was found: software unless a renderer that is not a software rasterizer was
// found and software was not asked for.
WebViewDrawing choose_drawing(const DisplayGl& gl);

// Asks EGL on the default display (the platform WebKit's web process renders on) for a context and
// its renderer; the display is released again before returning.
DisplayGl detect_display_gl();

const char* drawing_name(WebViewDrawing drawing);

}  // namespace halvesta::platform::gtk
