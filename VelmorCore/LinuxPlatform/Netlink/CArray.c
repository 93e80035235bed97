/*
 * Rules out overflow first, then doubles the capacity and stores pointer and size only once
 * realloc succeeds.
 */
#include "LinuxPlatform/Netlink/CArray.h"

#include <stdint.h>
#include <stdlib.h>

bool velmor_reserve(void **items, size_t *capacity, size_t count, size_t more, size_t item_size) {
    if (item_size == 0 || count > SIZE_MAX / item_size || more > SIZE_MAX / item_size - count) return false;
    size_t needed = count + more;
    if (needed <= *capacity && *items) return true;
    /* Needing 17 items at capacity 8, the loop goes to 16 and then 32. */
    size_t grown = *capacity ? *capacity : 8;
    while (grown < needed) grown = grown > SIZE_MAX / 2 ? needed : 2 * grown;
    if (grown > SIZE_MAX / item_size) grown = needed;
    void *moved = realloc(*items, grown * item_size);
    if (!moved) return false;
    *items = moved;
    *capacity = grown;
    return true;
}
