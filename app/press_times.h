// The time the window system stamped on each mouse-button press. A double-click is told by when the user made its
// two clicks; the time a press is read says little at a few frames a second, where the one event poll of a frame
// often falls between the two clicks and the second is read a whole frame after it was made.
#pragma once

struct GLFWwindow;

// Around each event poll of the window: notes the stamps of the presses waiting for it, in the order the poll will
// hand them on, and forgets what the poll did not use.
void pressTimesBeforePoll(GLFWwindow* window);
void pressTimesAfterPoll();

// For a press of a GLFW mouse button, in the mouse-button callback: the time it was made on glfwGetTime's clock.
// `now` when it has no stamp (a window system that gives none, a press that came in after the notes were taken).
double pressTimeOf(int glfwButton, double now);
