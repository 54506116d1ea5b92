#include "platform/gtk/web_view_drawing.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace halvesta::platform::gtk {

namespace {

// Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean; an unknown value is false there too.
bool truthy(std::string value) {
  value = base::to_lower_ascii(value);
  return value == "1" || value == "true" || value == "yes" || value == "y";
}

// Renderers that rasterize on the CPU, as their GL_RENDERER names them (also when another layer
// such as zink runs over them).
bool software_renderer(const std::string& renderer) {
  const std::string name = base::to_lower_ascii(renderer);
  for (const char* software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe",
                               "basic render driver"}) {
    if (name.find(software) != std::string::npos) return true;
  }
  return false;
}

bool has_extension(const char* list, std::string_view name) {
  std::string_view all = list ? list : "";
  for (std::size_t at = 0; (at = all.find(name, at)) != std::string_view::npos; at += name.size()) {
    const bool starts = at == 0 || all[at - 1] == ' ';
    const bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// The display WebKit's web process renders on: Mesa's surfaceless platform where there is one
// (it picks the GPU's render node, or the software rasterizer without one), else EGL's default.
EGLDisplay open_display() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (platform_display && has_extension(client, "EGL_MESA_platform_surfaceless")) {
    EGLDisplay display = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display != EGL_NO_DISPLAY) return display;
  }
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

WebViewDrawing choose_drawing(const DisplayGl& gl) {
  if (gl.always_software && truthy(*gl.always_software)) return WebViewDrawing::kSoftware;
  if (!gl.renderer) return WebViewDrawing::kSoftware;
  return software_renderer(*gl.renderer) ? WebViewDrawing::kSoftware : WebViewDrawing::kAccelerated;
}

DisplayGl detect_display_gl() {
  DisplayGl gl;
  if (const char* value = std::getenv("LIBGL_ALWAYS_SOFTWARE")) gl.always_software = value;
  EGLDisplay display = open_display();
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return gl;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  if (eglBindAPI(EGL_OPENGL_ES_API)) {
    const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    if (eglChooseConfig(display, config_attributes, &config, 1, &found) && found == 1) {
      const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
      if (context != EGL_NO_CONTEXT && !has_extension(extensions, "EGL_KHR_surfaceless_context")) {
        const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = eglCreatePbufferSurface(display, config, surface_attributes);
      }
    }
  }
  if (context != EGL_NO_CONTEXT && eglMakeCurrent(display, surface, surface, context)) {
    using GetString = const unsigned char* (*)(unsigned int);
    constexpr unsigned int kRenderer = 0x1F01;  // GL_RENDERER
    auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
    const unsigned char* renderer = get_string ? get_string(kRenderer) : nullptr;
    // A context without a name for its renderer is taken for what it is: a renderer.
    gl.renderer = renderer ? reinterpret_cast<const char*>(renderer) : "";
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  eglTerminate(display);
  eglReleaseThread();
  return gl;
}

const char* drawing_name(WebViewDrawing drawing) {
  return drawing == WebViewDrawing::kSoftware ? "software" : "accelerated";
}

}  // namespace halvesta::platform::gtk
