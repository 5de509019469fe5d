// The largest clipboard text the window system takes from GLFW. GLFW's X11 code hands the
// clipboard to a reader in one property change, never in parts (no INCR transfer): a text
// longer than one request of this client's X connection is refused by the X server, and Xlib's
// default error handler then ends the process while the reader waits for the rest.
#include "standins/imgui/binding.hpp"

#if defined(QUILTRA_X11_CLIPBOARD)
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#endif

namespace quiltra::binding {

size_t max_clipboard_bytes() {
#if defined(QUILTRA_X11_CLIPBOARD)
    Display* dpy = glfwGetX11Display();  // null before glfw.Init and after Terminate
    if (!dpy) return 0;
    long units = XExtendedMaxRequestSize(dpy);  // 4-byte units; 0 without BIG-REQUESTS
    if (units <= 0) units = XMaxRequestSize(dpy);
    // ChangeProperty: 24 bytes of request, 4 more for the length of a big request, then the text.
    constexpr long kHeaderUnits = 7;
    return units > kHeaderUnits ? size_t(units - kHeaderUnits) * 4 : 0;
#else
    return 0;
#endif
}

}  // namespace quiltra::binding
