#pragma once
// How the windows' web views reach the screen when no GPU draws them.

#include <string_view>

namespace nimbrel::platform {

// Whether an OpenGL renderer name (GL_RENDERER) is a rasteriser running on
// the CPU: Mesa's llvmpipe, softpipe and classic rasteriser, or SwiftShader.
bool is_software_rasteriser(std::string_view gl_renderer);

// Where OpenGL is only a software rasteriser (no GPU: a virtual machine, a
// remote session, Xvfb), the web views are drawn with Qt's software scene
// graph. Every frame of a page is computed on the CPU there in any case,
// and Qt's OpenGL scene graph then pushes every frame of every window
// through the rasteriser once more: the Convert page's moving progress bar alone kept
// more than a core busy and the window thread so loaded that each canvas the
// formula renderer made waited for it, four to six times longer per formula.
// Runs once the QApplication exists and before the first window; a scene
// graph named in QT_QUICK_BACKEND or QSG_RHI_BACKEND is left to Qt.
void use_software_scene_graph_without_gpu();

}  // namespace nimbrel::platform
