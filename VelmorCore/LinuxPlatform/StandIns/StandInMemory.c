// The allocator of the C tool stand-ins (built into their musl library only): the C library's
// malloc family, served from one arena. The C library supports replacing them so; nothing of
// it that the stand-ins call allocates on its own.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "LinuxPlatform/StandIns/MemoryArena.h"

// Untouched pages of it cost nothing; a listing of a few hundred routes uses some hundred KiB.
static _Alignas(16) unsigned char region[8 << 20];
static struct velmor_arena arena = {region, sizeof region, 0, NULL};

void *malloc(size_t size) {
    void *block = velmor_arena_allocate(&arena, size);
    if (!block) errno = ENOMEM;
    return block;
}

void *calloc(size_t count, size_t size) {
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    void *block = malloc(count * size);
    // Blocks are not fresh pages when the region's latest was given back and cut again.
    if (block) memset(block, 0, count * size);
    return block;
}

void *realloc(void *block, size_t size) {
    void *moved = velmor_arena_resize(&arena, block, size);
    if (!moved) errno = ENOMEM;
    return moved;
}

void free(void *block) { velmor_arena_release(&arena, block); }
