#pragma once

// A netlink socket of any protocol: requests, the kernel's answers (a dump repeated when the
// kernel's tables changed while it was sent), and the attributes of a message. In C, so that
// the tool stand-ins, linked against a small C library, and the core share one copy. Everything
// is asked in the calling thread's network namespace; one thread uses a socket at a time.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Why a call failed: the step ("netlink dump") and the error number. `refused` when the
// kernel answered the request with an error of its own, as opposed to a broken socket.
struct velmor_failure {
    const char *step;
    int code;
    bool refused;
};

// The error number's text, worded alike whichever C library the program is linked with.
const char *velmor_error_text(int code);

struct velmor_netlink {
    int fd;
    uint32_t sequence;
    // Grown to each datagram's size as a peek reports it: no datagram is ever cut short.
    unsigned char *buffer;
    size_t buffer_size;
    // The messages of the last answer, whole and aligned as the kernel sent them.
    unsigned char *answer;
    size_t answer_length;
    size_t answer_capacity;
    struct velmor_failure failure;
};

// One message of an answer: its type and its payload (everything after the netlink header).
struct velmor_message {
    uint16_t type;
    const unsigned char *payload;
    size_t size;
};

bool velmor_netlink_open(struct velmor_netlink *nl, int protocol);
void velmor_netlink_close(struct velmor_netlink *nl);

// Sends a dump request, `request` of `size` bytes starting with room for the netlink header
// (filled in here), and keeps every message of the answer. Repeated when the kernel reports a
// change during the dump; after five tries the last answer stands.
bool velmor_netlink_dump(struct velmor_netlink *nl, uint16_t type, unsigned char *request, size_t size);
// One datagram of the answer to the request last sent: its messages are kept; a refusal sets the
// failure, its code always a positive error number.
enum velmor_take { velmor_take_more, velmor_take_done, velmor_take_failed };
enum velmor_take velmor_netlink_take(struct velmor_netlink *nl, const unsigned char *data, size_t length, bool dump,
                                     bool *interrupted);
// The error number of a kernel's error field (a negated error number; EPROTO for anything else).
int velmor_refusal_code(int error);
// A plain request: keeps the one reply (none for an acknowledgement).
bool velmor_netlink_request(struct velmor_netlink *nl, uint16_t type, unsigned char *request, size_t size);
// The kept message at *at, moving *at to the next; false after the last.
bool velmor_netlink_next(const struct velmor_netlink *nl, size_t *at, struct velmor_message *message);

// The whole attribute of a run (what follows a message's fixed header) at *at: its type without
// the flag bits, its data and size; *at moves past it. False at the end or at an attribute that
// does not fit.
bool velmor_next_attribute(const unsigned char *data, size_t size, size_t *at, uint16_t *type,
                           const unsigned char **value, size_t *value_size);

// The last attribute of each type below a table's size, found in a run.
struct velmor_attribute {
    const unsigned char *data;
    size_t size;
    bool present;
};
void velmor_attributes(const unsigned char *data, size_t size, struct velmor_attribute *table, size_t count);
// The attributes after a payload's fixed header of `header_size` bytes.
void velmor_message_attributes(const struct velmor_message *message, size_t header_size,
                               struct velmor_attribute *table, size_t count);
// The attribute's first four bytes; false when it is missing or shorter.
bool velmor_attribute_u32(const struct velmor_attribute *attribute, uint32_t *value);

// Appends an attribute (header, data, padding) to a request of *size bytes in a buffer of
// `capacity`; false when it does not fit.
bool velmor_add_attribute(unsigned char *buffer, size_t capacity, size_t *size, uint16_t type, const void *data,
                          size_t data_size);

#ifdef __cplusplus
}
#endif
