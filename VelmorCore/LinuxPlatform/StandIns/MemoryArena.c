/*
 * A rising offset cuts blocks from the caller's region, and mmap serves a request that does not
 * fit. Resizing and releasing read the header in front of a block to tell the two kinds apart.
 * Just the block held in last can grow in place or return its room, so releasing an earlier region
 * block changes nothing.
 */
#include "LinuxPlatform/StandIns/MemoryArena.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

// Each block follows a header of 16 bytes: its size and whether it was mapped on its own.
struct header {
    size_t size;
    size_t mapped;
};
_Static_assert(sizeof(struct header) == 16, "blocks stay aligned to 16 bytes");

static struct header *header_of(void *block) { return (struct header *)block - 1; }

static size_t rounded(size_t size) { return (size + 15) & ~(size_t)15; }

void *velmor_arena_allocate(struct velmor_arena *arena, size_t size) {
    // This limit keeps the rounding and the added header from wrapping around.
    if (size > SIZE_MAX / 2) return NULL;
    size_t whole = sizeof(struct header) + rounded(size ? size : 1);
    struct header *header;
    if (whole <= arena->size - arena->used) {
        header = (struct header *)(arena->region + arena->used);
        arena->used += whole;
        *header = (struct header){whole - sizeof *header, 0};
        arena->last = (unsigned char *)(header + 1);
    } else {
        void *mapping = mmap(NULL, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return NULL;
        header = mapping;
        *header = (struct header){whole - sizeof *header, 1};
    }
    return header + 1;
}

void *velmor_arena_resize(struct velmor_arena *arena, void *block, size_t size) {
    if (!block) return velmor_arena_allocate(arena, size);
    if (size > SIZE_MAX / 2) return NULL;
    struct header *header = header_of(block);
    if (size <= header->size) return block;
    // The region's latest block grows where it stands.
    if (block == arena->last) {
        size_t start = (size_t)((unsigned char *)block - arena->region);
        if (rounded(size) <= arena->size - start) {
            header->size = rounded(size);
            arena->used = start + header->size;
            return block;
        }
    }
    // If the region's latest block gets here, its new size did not fit in place, so this
    // allocation is mapped and last still names the old block for the release below.
    void *moved = velmor_arena_allocate(arena, size);
    if (!moved) return NULL;
    memcpy(moved, block, header->size);
    velmor_arena_release(arena, block);
    return moved;
}

void velmor_arena_release(struct velmor_arena *arena, void *block) {
    if (!block) return;
    struct header *header = header_of(block);
    if (header->mapped) {
        munmap(header, sizeof *header + header->size);
    } else if (block == arena->last) {
        // The block before this one is not remembered, so no region block can be given back until
        // another is cut.
        arena->used = (size_t)((unsigned char *)header - arena->region);
        arena->last = NULL;
    }
}
