#pragma once

// Keys and clicks as a person's reach the application: made by the X server itself (its XTEST
// extension) on the display the tests run on, and delivered through the window system like any
// other input. For the tests under Xvfb only.

#include <QPoint>

struct xcb_connection_t;

namespace velmor::testing {

class XTestInput {
public:
    XTestInput();  // the display of $DISPLAY
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    // False when there is no display, or it has no XTEST.
    bool ready() const { return ready_; }

    // The key of an X keysym (0xff1b Escape, 0xff0d Return, 0xff09 Tab), pressed and released.
    void key(unsigned keysym);
    // Moves the pointer to a point of the screen and clicks its first button there.
    void click(QPoint global);
    void move(QPoint global);

private:
    void fake(unsigned char type, unsigned char detail, QPoint at = {});

    xcb_connection_t* connection_ = nullptr;
    bool ready_ = false;
};

}  // namespace velmor::testing
