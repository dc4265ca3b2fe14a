#include "platform/scene_graph.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "infrastructure/logging.hpp"

namespace nimbrel::platform {
namespace {

// The name of the OpenGL renderer the windows would get; nothing when there
// is no OpenGL at all (Qt then chooses on its own).
std::optional<std::string> opengl_renderer_name() {
  QOpenGLContext context;
  if (!context.create())
    return std::nullopt;
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface))
    return std::nullopt;
  const auto* name = context.functions()->glGetString(GL_RENDERER);
  std::optional<std::string> renderer;
  if (name != nullptr)
    renderer = std::string(reinterpret_cast<const char*>(name));
  context.doneCurrent();
  return renderer;
}

bool chosen_by_environment() {
  for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return true;
  }
  return false;
}

}  // namespace

bool is_software_rasteriser(std::string_view gl_renderer) {
  // Matched as names, not as "LLVM": AMD's GPUs name the LLVM version too.
  constexpr std::array kSoftware = {std::string_view("llvmpipe"), std::string_view("softpipe"),
                                    std::string_view("Software Rasterizer"),
                                    std::string_view("SwiftShader")};
  for (std::string_view name : kSoftware)
    if (gl_renderer.find(name) != std::string_view::npos)
      return true;
  return false;
}

void use_software_scene_graph_without_gpu() {
  if (chosen_by_environment())
    return;
  auto renderer = opengl_renderer_name();
  if (!renderer || !is_software_rasteriser(*renderer))
    return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  logging::get("nimbrel::platform")
      ->debug(
          "OpenGL is the software rasteriser {}: windows are drawn by Qt's software scene graph",
          *renderer);
}

}  // namespace nimbrel::platform
