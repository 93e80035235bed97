#pragma once

// Memory for a short-lived program: blocks cut one after another from a fixed region and never
// handed back to the system before the program ends, the last one grown and given back in place;
// a block the region has no room for is mapped on its own. The C tool stand-ins take all their
// memory from one, in place of the C library's allocator, whose mapping and unmapping of small
// groups cost more than their whole listing.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct velmor_arena {
    unsigned char *region;  // aligned to 16 bytes
    size_t size;
    size_t used;
    unsigned char *last;  // the latest block cut from the region, if it is still held
};

// A block of at least `size` bytes aligned to 16; null when memory runs out.
void *velmor_arena_allocate(struct velmor_arena *arena, size_t size);
// As realloc: the block moved or grown to `size`, its bytes kept; null (the block left as it
// was) when memory runs out. A null block is allocated.
void *velmor_arena_resize(struct velmor_arena *arena, void *block, size_t size);
// Gives a block back: a mapped one to the system, the region's latest to the region.
void velmor_arena_release(struct velmor_arena *arena, void *block);

#ifdef __cplusplus
}
#endif
