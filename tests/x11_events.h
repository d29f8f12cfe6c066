// Mouse-button events sent to a GLFW window through the X server, each with the time stamp of our choosing, as the
// server would stamp a user's clicks.
#pragma once

struct GLFWwindow;

// xButton: 1 left, 2 middle, 3 right. False when the window has no X display.
bool x11SendButton(GLFWwindow* window, unsigned int xButton, bool press, unsigned long stampMilliseconds);
