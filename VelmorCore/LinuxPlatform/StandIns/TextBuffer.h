#pragma once

// A text built up in memory and written out at once: a tool stand-in prints its whole answer
// with one checked write loop, or nothing.

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts empty ({0}). Once an append fails (no memory, a format error) the text is marked failed
// and later appends do nothing: the caller checks once, at the end.
struct velmor_text {
    char *data;  // not terminated
    size_t length;
    size_t capacity;
    bool failed;
};

void velmor_text_append(struct velmor_text *text, const char *data, size_t size);
void velmor_text_add(struct velmor_text *text, const char *string);
void velmor_text_add_char(struct velmor_text *text, char c);
void velmor_text_add_unsigned(struct velmor_text *text, unsigned long long value);
// The string padded with spaces on the right (`left` false) or left to `width`; a longer one whole.
void velmor_text_add_padded(struct velmor_text *text, const char *string, size_t width, bool left);
void velmor_text_free(struct velmor_text *text);

// Writes all of `size` bytes, going on after interruptions and short writes; false when the
// descriptor refuses them.
bool velmor_write_all(int fd, const char *data, size_t size);

#ifdef __cplusplus
}
#endif
