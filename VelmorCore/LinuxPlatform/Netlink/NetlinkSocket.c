/*
 * Sends netlink requests and gathers the kernel's answers for callers to walk. A request or dump
 * stamps a new sequence number on the message, receives datagrams one at a time and passes each to
 * velmor_netlink_take, which tells replies to keep from acknowledgements, errors and the end of a
 * dump. Kept messages lie end to end in `answer` until the next exchange on the same socket;
 * velmor_netlink_next steps through them, and the attribute functions read or build what follows a
 * fixed header. Socket and kernel errors are left in the struct's `failure` field.
 */
#include "LinuxPlatform/Netlink/NetlinkSocket.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "LinuxPlatform/Netlink/CArray.h"

// The listed codes return literals; the rest return strerror's text, which a later strerror call
// may overwrite.
const char *velmor_error_text(int code) {
    // Where the small C library words an error a netlink exchange can meet otherwise than the
    // system's own, the stand-ins say it as the rest of the system does.
    switch (code) {
        case EIO: return "Input/output error";
        case ENOMEM: return "Cannot allocate memory";
        case EBUSY: return "Device or resource busy";
        case EMFILE: return "Too many open files";
        case EMSGSIZE: return "Message too long";
        case EOPNOTSUPP: return "Operation not supported";
        case EADDRINUSE: return "Address already in use";
        default: return strerror(code);
    }
}

// Records an error met on this side of the socket; `refused` stays false, which sets it apart from
// one the kernel sent back.
static bool fail(struct velmor_netlink *nl, const char *step, int code) {
    nl->failure = (struct velmor_failure){step, code, false};
    return false;
}

bool velmor_netlink_open(struct velmor_netlink *nl, int protocol) {
    *nl = (struct velmor_netlink){.fd = -1};
    nl->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (nl->fd < 0) return fail(nl, "netlink socket", errno);
    struct sockaddr_nl local = {.nl_family = AF_NETLINK};
    if (bind(nl->fd, (struct sockaddr *)&local, sizeof local) != 0) {
        // Saved first because the close below may change errno.
        int code = errno;
        velmor_netlink_close(nl);
        return fail(nl, "netlink bind", code);
    }
    return true;
}

void velmor_netlink_close(struct velmor_netlink *nl) {
    if (nl->fd >= 0) close(nl->fd);
    free(nl->buffer);
    free(nl->answer);
    // The failure is carried over the reset so it can be read after closing. With fd at -1 and
    // null pointers, a second close releases nothing.
    struct velmor_failure failure = nl->failure;
    *nl = (struct velmor_netlink){.fd = -1, .failure = failure};
}

// Appends the message with its header, zero-padded to a multiple of 4 so that velmor_netlink_next
// can step by aligned lengths: 21 bytes take 24.
static bool keep(struct velmor_netlink *nl, const unsigned char *message, size_t size) {
    size_t aligned = NLMSG_ALIGN(size);
    void *items = nl->answer;
    if (!velmor_reserve(&items, &nl->answer_capacity, nl->answer_length, aligned, 1)) return false;
    nl->answer = items;
    memcpy(nl->answer + nl->answer_length, message, size);
    memset(nl->answer + nl->answer_length + size, 0, aligned - size);
    nl->answer_length += aligned;
    return true;
}

// One datagram whole, however long: its size is peeked first and the buffer grown to it.
static ssize_t receive(struct velmor_netlink *nl) {
    if (!nl->buffer) {
        nl->buffer = malloc(4096);
        if (!nl->buffer) return fail(nl, "netlink receive", ENOMEM), -1;
        nl->buffer_size = 4096;
    }
    while (true) {
        // MSG_TRUNC returns the datagram's full length even beyond the buffer, and MSG_PEEK leaves
        // it queued: a 10000-byte one grows the 4096-byte buffer to 10000, and the second recv
        // then takes it off the queue.
        ssize_t size = recv(nl->fd, nl->buffer, nl->buffer_size, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return fail(nl, "netlink receive", errno), -1;
        if ((size_t)size > nl->buffer_size) {
            unsigned char *grown = realloc(nl->buffer, (size_t)size);
            if (!grown) return fail(nl, "netlink receive", ENOMEM), -1;
            nl->buffer = grown;
            nl->buffer_size = (size_t)size;
        }
        size = recv(nl->fd, nl->buffer, nl->buffer_size, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return fail(nl, "netlink receive", errno), -1;
        return size;
    }
}

// For example, -2 gives 2, while 5 or -5000 gives EPROTO.
int velmor_refusal_code(int error) {
    // The kernel sends an error number negated; anything else (INT_MIN has no negation) is a
    // broken answer.
    if (error < 0 && error >= -4095) return -error;
    return EPROTO;
}

enum velmor_take velmor_netlink_take(struct velmor_netlink *nl, const unsigned char *data, size_t length, bool dump,
                                     bool *interrupted) {
    size_t at = 0;
    // Adding the last message's padding can carry `at` past `length`, so the two are compared
    // before the unsigned subtraction.
    while (at < length && length - at >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr message;
        memcpy(&message, data + at, sizeof message);
        if (message.nlmsg_len < sizeof(struct nlmsghdr) || message.nlmsg_len > length - at) break;
        const unsigned char *whole = data + at;
        const unsigned char *body = whole + NLMSG_HDRLEN;
        size_t body_size = message.nlmsg_len - NLMSG_HDRLEN;
        at += NLMSG_ALIGN(message.nlmsg_len);
        // Messages with another sequence number, such as the rest of an exchange given up early,
        // are passed over.
        if (message.nlmsg_seq != nl->sequence) continue;
        // Noted before the type is looked at, so the mark also counts on the closing NLMSG_DONE.
        if (message.nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
        if (message.nlmsg_type == NLMSG_ERROR) {
            struct nlmsgerr error = {0};
            memcpy(&error, body, body_size < sizeof error ? body_size : sizeof error);
            if (error.error != 0) {
                nl->failure = (struct velmor_failure){"netlink request", velmor_refusal_code(error.error), true};
                return velmor_take_failed;
            }
            return velmor_take_done;  // an acknowledgement
        }
        if (message.nlmsg_type == NLMSG_DONE) {
            int error = 0;
            // The end of a dump may carry an error number of its own; a negative one fails the
            // dump even though messages were already kept.
            if (body_size >= sizeof error) memcpy(&error, body, sizeof error);
            if (error < 0) {
                nl->failure = (struct velmor_failure){"netlink request", velmor_refusal_code(error), true};
                return velmor_take_failed;
            }
            return velmor_take_done;
        }
        if (!keep(nl, whole, message.nlmsg_len)) return fail(nl, "netlink receive", ENOMEM), velmor_take_failed;
        if (!dump) return velmor_take_done;
    }
    return velmor_take_more;
}

// Sends the request and keeps the answer: every message up to the end of a dump, or the one
// reply of a plain request. Sets *interrupted when the kernel's tables changed during a dump.
static bool exchange(struct velmor_netlink *nl, uint16_t type, uint16_t flags, unsigned char *request, size_t size,
                     bool *interrupted) {
    *interrupted = false;
    // Drops what the previous exchange kept but not the memory, so pointers handed out by
    // velmor_netlink_next hold only until here.
    nl->answer_length = 0;
    if (size < NLMSG_HDRLEN || size > UINT32_MAX) return fail(nl, "netlink send", EINVAL);
    struct nlmsghdr header = {
        .nlmsg_len = (uint32_t)size,
        .nlmsg_type = type,
        .nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags),
        .nlmsg_seq = ++nl->sequence,
    };
    // Overwrites the first 16 bytes of the request, which the caller must leave free for the
    // header.
    memcpy(request, &header, sizeof header);
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    while (sendto(nl->fd, request, size, 0, (struct sockaddr *)&kernel, sizeof kernel) < 0)
        if (errno != EINTR) return fail(nl, "netlink send", errno);

    const bool dump = flags & NLM_F_DUMP;
    while (true) {
        ssize_t received = receive(nl);
        if (received < 0) return false;
        switch (velmor_netlink_take(nl, nl->buffer, (size_t)received, dump, interrupted)) {
            case velmor_take_more: break;
            case velmor_take_done: return true;
            case velmor_take_failed: return false;
        }
    }
}

bool velmor_netlink_dump(struct velmor_netlink *nl, uint16_t type, unsigned char *request, size_t size) {
    // Each retry sends a new sequence number and starts with an empty answer. After a fifth
    // interrupted pass the loop ends and the last answer stands, with true returned.
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool interrupted = false;
        if (!exchange(nl, type, NLM_F_DUMP, request, size, &interrupted)) {
            // A kernel refusal is renamed here; a failed send or receive keeps its own step.
            if (nl->failure.refused) nl->failure.step = "netlink dump";
            return false;
        }
        if (!interrupted) break;
    }
    return true;
}

// Without the dump flag the first reply or an acknowledgement ends the exchange; after a bare
// acknowledgement the answer is empty.
bool velmor_netlink_request(struct velmor_netlink *nl, uint16_t type, unsigned char *request, size_t size) {
    bool interrupted = false;
    return exchange(nl, type, 0, request, size, &interrupted);
}

// Start with `at` at 0; the payload points into `answer` and is not a copy.
bool velmor_netlink_next(const struct velmor_netlink *nl, size_t *at, struct velmor_message *message) {
    if (*at >= nl->answer_length || nl->answer_length - *at < sizeof(struct nlmsghdr)) return false;
    struct nlmsghdr header;
    memcpy(&header, nl->answer + *at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > nl->answer_length - *at) return false;
    *message = (struct velmor_message){header.nlmsg_type, nl->answer + *at + NLMSG_HDRLEN,
                                       header.nlmsg_len - NLMSG_HDRLEN};
    *at += NLMSG_ALIGN(header.nlmsg_len);
    return true;
}

// Stops at the first attribute whose length is under 4 or runs past the end. A length of 6 yields
// a 2-byte value and moves `at` by 8, which may pass the end, hence the order of the first test.
bool velmor_next_attribute(const unsigned char *data, size_t size, size_t *at, uint16_t *type,
                           const unsigned char **value, size_t *value_size) {
    if (*at >= size || size - *at < sizeof(struct rtattr)) return false;
    struct rtattr attribute;
    memcpy(&attribute, data + *at, sizeof attribute);
    if (attribute.rta_len < sizeof(struct rtattr) || attribute.rta_len > size - *at) return false;
    *type = attribute.rta_type & NLA_TYPE_MASK;
    *value = data + *at + RTA_LENGTH(0);
    *value_size = attribute.rta_len - RTA_LENGTH(0);
    *at += RTA_ALIGN(attribute.rta_len);
    return true;
}

// The table is cleared first, so types not met read as absent. Types of `count` or more are
// skipped, and the last of any duplicates wins. Entries point into `data`, which must outlive
// them.
void velmor_attributes(const unsigned char *data, size_t size, struct velmor_attribute *table, size_t count) {
    for (size_t i = 0; i < count; ++i) table[i] = (struct velmor_attribute){0};
    size_t at = 0;
    uint16_t type;
    const unsigned char *value;
    size_t value_size;
    while (velmor_next_attribute(data, size, &at, &type, &value, &value_size))
        if (type < count) table[type] = (struct velmor_attribute){value, value_size, true};
}

void velmor_message_attributes(const struct velmor_message *message, size_t header_size,
                               struct velmor_attribute *table, size_t count) {
    size_t offset = NLMSG_ALIGN(header_size);
    if (message->size <= offset)
        velmor_attributes(NULL, 0, table, count);
    else
        velmor_attributes(message->payload + offset, message->size - offset, table, count);
}

bool velmor_attribute_u32(const struct velmor_attribute *attribute, uint32_t *value) {
    // A longer attribute is accepted and its first 4 bytes are read; on false `value` is
    // untouched.
    if (!attribute->present || attribute->size < sizeof *value) return false;
    memcpy(value, attribute->data, sizeof *value);
    return true;
}

bool velmor_add_attribute(unsigned char *buffer, size_t capacity, size_t *size, uint16_t type, const void *data,
                          size_t data_size) {
    if (data_size > 0xffff - RTA_LENGTH(0)) return false;
    size_t whole = RTA_ALIGN(RTA_LENGTH(data_size));
    // Both refusals come before any write, so a false return leaves the buffer and `size` as they
    // were.
    if (*size > capacity || capacity - *size < whole) return false;
    // The length field leaves out the padding: 5 data bytes give 9, while `size` moves by 12.
    struct rtattr attribute = {.rta_len = (unsigned short)RTA_LENGTH(data_size), .rta_type = type};
    memset(buffer + *size, 0, whole);
    memcpy(buffer + *size, &attribute, sizeof attribute);
    // An empty attribute may come with no data at all: memcpy must never see a null source.
    if (data_size > 0) memcpy(buffer + *size + RTA_LENGTH(0), data, data_size);
    *size += whole;
    return true;
}
