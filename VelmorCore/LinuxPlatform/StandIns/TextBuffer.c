/*
 * Builds output in a growing byte buffer and writes byte ranges to a descriptor. The add functions
 * all go through velmor_text_append, the one place that reserves space and moves the length. A
 * failure stays in the text itself, so callers can chain adds and test once before writing.
 */
#include "LinuxPlatform/StandIns/TextBuffer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "LinuxPlatform/Netlink/CArray.h"

void velmor_text_append(struct velmor_text *text, const char *data, size_t size) {
    if (text->failed || size == 0) return;
    /* The reserve call takes a void pointer's address, so the char pointer goes through a local
       and is stored back only on success. */
    void *items = text->data;
    if (!velmor_reserve(&items, &text->capacity, text->length, size, 1)) {
        text->failed = true;
        return;
    }
    text->data = items;
    memcpy(text->data + text->length, data, size);
    text->length += size;
}

void velmor_text_add(struct velmor_text *text, const char *string) { velmor_text_append(text, string, strlen(string)); }

void velmor_text_add_char(struct velmor_text *text, char c) { velmor_text_append(text, &c, 1); }

void velmor_text_add_unsigned(struct velmor_text *text, unsigned long long value) {
    /* The largest 64-bit value has 20 digits, which leaves room for the terminator. */
    char digits[24];
    int size = snprintf(digits, sizeof digits, "%llu", value);
    if (size < 0 || (size_t)size >= sizeof digits) {
        text->failed = true;
        return;
    }
    velmor_text_append(text, digits, (size_t)size);
}

void velmor_text_add_padded(struct velmor_text *text, const char *string, size_t width, bool left) {
    size_t size = strlen(string);
    static const char spaces[] = "                                                  ";
    if (!left) velmor_text_append(text, string, size);
    /* A 3-byte string at width 8 misses 5 spaces; comparing before subtracting keeps the unsigned
       difference from wrapping when the string is longer. */
    for (size_t missing = size < width ? width - size : 0; missing > 0;) {
        size_t run = missing < sizeof spaces - 1 ? missing : sizeof spaces - 1;
        velmor_text_append(text, spaces, run);
        missing -= run;
    }
    if (left) velmor_text_append(text, string, size);
}

void velmor_text_free(struct velmor_text *text) {
    free(text->data);
    *text = (struct velmor_text){0};
}

bool velmor_write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        /* Zero counts as refusal too, since retrying without progress could loop forever. */
        if (written <= 0) return false;
        data += written;
        size -= (size_t)written;
    }
    return true;
}
