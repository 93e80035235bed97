/*
 * Opens its own connection to the X server and sends it XTEST requests, laid out by hand and
 * passed to xcb's extension interface. The public calls do nothing unless the constructor found
 * the extension; otherwise they queue their events through one helper and flush, so press and
 * release leave in order.
 */
#include "App/XTestInput.h"

#include <cstdint>
#include <cstdlib>
#include <sys/uio.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace velmor::testing {

namespace {

// Not const: xcb replaces the zero id on first use and caches the extension's opcode under it.
xcb_extension_t xtest = {"XTEST", 0};

// XTEST's FakeInput request (minor opcode 2).
struct FakeInput {
    std::uint8_t major, minor;
    std::uint16_t length;
    std::uint8_t type, detail, pad0[2];
    std::uint32_t time;
    xcb_window_t root;
    std::uint8_t pad1[8];
    std::int16_t x, y;
    std::uint8_t pad2[7];
    std::uint8_t device;
};
static_assert(sizeof(FakeInput) == 36);

constexpr std::uint8_t keyPress = 2, keyRelease = 3, buttonPress = 4, buttonRelease = 5, motion = 6;

}  // namespace

XTestInput::XTestInput() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, &xtest);
    ready_ = data && data->present;
}

XTestInput::~XTestInput() {
    // Even a failed xcb_connect returns an object that has to be released.
    if (connection_) xcb_disconnect(connection_);
}

void XTestInput::fake(unsigned char type, unsigned char detail, QPoint at) {
    // Zeroing matters: time 0 means no delay, and xcb itself fills in major, minor and length.
    FakeInput request{};
    request.type = type;
    request.detail = detail;
    request.root = XCB_NONE;
    request.x = static_cast<std::int16_t>(at.x());
    request.y = static_cast<std::int16_t>(at.y());
    // xcb writes its own two parts before the request's.
    iovec parts[4] = {{}, {}, {&request, sizeof request}, {nullptr, 0}};
    xcb_protocol_request_t protocol{2, &xtest, 2, 1};
    xcb_send_request(connection_, 0, parts + 2, &protocol);
}

void XTestInput::key(unsigned keysym) {
    if (!ready_) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping =
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
    if (!mapping) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int per = mapping->keysyms_per_keycode;
    // Zero can mean "not found" because X keycodes start at 8. The table holds one row per
    // keycode: with first 8 and per 7, index 15 gives 8 + 15 / 7 = 10.
    int code = 0;
    for (int i = 0; i < count * per && !code; ++i)
        if (syms[i] == keysym) code = first + i / per;
    std::free(mapping);
    if (!code) return;
    fake(keyPress, static_cast<unsigned char>(code));
    fake(keyRelease, static_cast<unsigned char>(code));
    xcb_flush(connection_);
}

void XTestInput::move(QPoint global) {
    if (!ready_) return;
    // Detail 0 makes the coordinates absolute.
    fake(motion, 0, global);
    xcb_flush(connection_);
}

void XTestInput::click(QPoint global) {
    if (!ready_) return;
    fake(motion, 0, global);
    fake(buttonPress, 1);
    fake(buttonRelease, 1);
    xcb_flush(connection_);
}

}  // namespace velmor::testing
