/*
 * Builds a synthetic X11 button press or release for a GLFW window's native X window, sends it,
 * then syncs with the server; returns whether XSend succeeded.
 */
#include "x11_events.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

bool x11SendButton(GLFWwindow* window, unsigned int xButton, bool press, unsigned long stampMilliseconds)
{
    Display* display = glfwGetX11Display();
    // Without an X display or a window nothing is sent.
    if (!display || !window)
        return false;
    XEvent event = {};
    event.xbutton.type = press ? ButtonPress : ButtonRelease;
    event.xbutton.display = display;
    event.xbutton.window = glfwGetX11Window(window);
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.time = stampMilliseconds;
    event.xbutton.x = 10;
    event.xbutton.y = 10;
    event.xbutton.button = xButton;
    event.xbutton.same_screen = True;
    const bool sent = XSendEvent(display, event.xbutton.window, False, press ? ButtonPressMask : ButtonReleaseMask,
                                 &event) != 0;
    // Waits until the server has handled the request, so the event is queued before the caller
    // goes on.
    XSync(display, False);
    return sent;
}
