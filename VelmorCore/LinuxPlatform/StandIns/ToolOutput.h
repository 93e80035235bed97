#pragma once

// What a C tool stand-in says: its answer on standard output in one piece, its complaints on
// standard error.

#include <stdbool.h>

#include "LinuxPlatform/Netlink/NetlinkSocket.h"
#include "LinuxPlatform/StandIns/TextBuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the whole text; false when it failed to be built or could not be written whole.
bool velmor_tool_print(const struct velmor_text *text);

// The texts, up to a null one, written together on standard error.
void velmor_tool_complain(const char *first, ...) __attribute__((sentinel));

// "program: step: error\n" for the failure; "program: error\n" when it names no step.
void velmor_tool_fail(const char *program, const struct velmor_failure *failure);

#ifdef __cplusplus
}
#endif
