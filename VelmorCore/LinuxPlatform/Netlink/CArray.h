#pragma once

// Room in a C array grown by doubling: what the C modules below the tool stand-ins keep their
// lists and texts in.

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Makes room for `more` items of `item_size` bytes after the `count` in use, moving the array when
// it must grow. False when memory or the size's arithmetic runs out: the array is left as it was.
bool velmor_reserve(void **items, size_t *capacity, size_t count, size_t more, size_t item_size);

#ifdef __cplusplus
}
#endif
