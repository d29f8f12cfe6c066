// X11 stamps its events with the server's time in milliseconds. Kept apart from the window code: Xlib's headers
// define macros (None, Bool, Status, True) that other headers use as names.
#include "app/press_times.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <cstdint>
#include <deque>

namespace {

struct Stamp {
    int button; // GLFW's number
    uint32_t milliseconds;
};

std::deque<Stamp> pending; // presses of the window not handed on yet, in queue order
constexpr size_t kMaxPending = 64;

// The server's clock on glfwGetTime's: a stamp of referenceStamp is referenceSeconds. A press is never made after it
// is read, so a stamp that maps past the time it was read moves the reference back: the mapping errs by the
// shortest delay seen between a press and its reading, and differences of stamps are exact.
bool referenced = false;
uint32_t referenceStamp = 0;
double referenceSeconds = 0.0;

// GLFW's button for an X button: 1 left, 2 middle, 3 right; 4 to 7 are the wheel, which GLFW scrolls with.
int glfwButtonOf(unsigned int xButton)
{
    switch (xButton) {
    case Button1: return GLFW_MOUSE_BUTTON_LEFT;
    case Button2: return GLFW_MOUSE_BUTTON_MIDDLE;
    case Button3: return GLFW_MOUSE_BUTTON_RIGHT;
    default: return xButton >= 8 ? static_cast<int>(xButton) - 5 : -1;
    }
}

double secondsOf(uint32_t stamp)
{
    // Signed: stamps on either side of the reference, and across the 32-bit wrap after 49 days.
    return referenceSeconds + static_cast<int32_t>(stamp - referenceStamp) / 1000.0;
}

// Looks at every event waiting for the window and takes none (XCheckIfEvent removes only what this accepts).
Bool notePress(Display*, XEvent* event, XPointer window)
{
    if (event->type != ButtonPress || event->xbutton.window != *reinterpret_cast<Window*>(window))
        return False;
    const int button = glfwButtonOf(event->xbutton.button);
    if (button >= 0 && pending.size() < kMaxPending)
        pending.push_back({button, static_cast<uint32_t>(event->xbutton.time)});
    return False;
}

} // namespace

void pressTimesBeforePoll(GLFWwindow* window)
{
    pending.clear();
    Display* display = window ? glfwGetX11Display() : nullptr;
    if (!display)
        return;
    Window x11Window = glfwGetX11Window(window);
    XEvent unused;
    XCheckIfEvent(display, &unused, notePress, reinterpret_cast<XPointer>(&x11Window));
    const double now = glfwGetTime();
    for (const Stamp& stamp : pending) {
        if (!referenced) {
            referenced = true;
            referenceStamp = stamp.milliseconds;
            referenceSeconds = now;
        } else if (secondsOf(stamp.milliseconds) > now) {
            referenceSeconds -= secondsOf(stamp.milliseconds) - now;
        }
    }
}

void pressTimesAfterPoll()
{
    pending.clear();
}

double pressTimeOf(int glfwButton, double now)
{
    if (pending.empty() || pending.front().button != glfwButton)
        return now;
    const double seconds = secondsOf(pending.front().milliseconds);
    pending.pop_front();
    return seconds;
}
