# Dear ImGui + ImPlot + imnodes + the GLFW/OpenGL3 back ends as ONE shared library, so the
# bundle, the imgui module and the tests all see one set of globals (one context each).
set(QUILTRA_DEPS_DIR "$ENV{HOME}/.cache/quiltra-deps/py-imgui-redux-3.4.1" CACHE PATH
    "Unpacked Dear ImGui / ImPlot / imnodes sources (scripts/setup.sh --deps)")
set(IMGUI_DIR ${QUILTRA_DEPS_DIR}/imgui)
set(IMPLOT_DIR ${QUILTRA_DEPS_DIR}/implot)
set(IMNODES_DIR ${QUILTRA_DEPS_DIR}/imnodes)
if(NOT EXISTS ${IMGUI_DIR}/imgui.h OR NOT EXISTS ${IMPLOT_DIR}/implot.h OR NOT EXISTS ${IMNODES_DIR}/imnodes.h)
  message(FATAL_ERROR "Dear ImGui/ImPlot/imnodes sources not found under ${QUILTRA_DEPS_DIR}: run scripts/setup.sh --deps")
endif()

set(OpenGL_GL_PREFERENCE GLVND)
find_package(OpenGL REQUIRED)
find_package(glfw3 3.3 REQUIRED)
# The font atlas is built by FreeType (imgui_freetype), made for font files nobody vetted.
find_package(Freetype REQUIRED)

add_library(quiltra_imgui SHARED
  ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp ${IMGUI_DIR}/imgui_demo.cpp
  ${IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  ${IMGUI_DIR}/backends/imgui_impl_glfw.cpp ${IMGUI_DIR}/backends/imgui_impl_opengl3.cpp
  ${IMPLOT_DIR}/implot.cpp ${IMPLOT_DIR}/implot_items.cpp ${IMPLOT_DIR}/implot_demo.cpp
  ${IMNODES_DIR}/imnodes.cpp
  # Which thread may call into them while an App is alive: one owner for the binding and the bundle.
  ${CMAKE_SOURCE_DIR}/src/standins/imgui/shared/ui_thread.cpp
  # What a running App owns and the binding refuses to end: one record for the binding and the bundle.
  ${CMAKE_SOURCE_DIR}/src/standins/imgui/shared/app_claims.cpp)
target_include_directories(quiltra_imgui SYSTEM PUBLIC
  ${IMGUI_DIR} ${IMGUI_DIR}/backends ${IMGUI_DIR}/misc/freetype ${IMPLOT_DIR} ${IMNODES_DIR})
target_include_directories(quiltra_imgui PUBLIC ${CMAKE_SOURCE_DIR}/cmake/imconfig)
target_compile_definitions(quiltra_imgui PUBLIC IMGUI_USER_CONFIG="quiltra_imconfig.h")
target_link_libraries(quiltra_imgui PUBLIC glfw OpenGL::GL Freetype::Freetype)
target_compile_options(quiltra_imgui PRIVATE -w)
set_target_properties(quiltra_imgui PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python
  BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
install(TARGETS quiltra_imgui LIBRARY DESTINATION .)
