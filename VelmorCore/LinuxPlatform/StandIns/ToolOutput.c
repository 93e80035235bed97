/*
 * Prints finished texts on standard output and gathers each complaint in a temporary text, so its
 * pieces reach standard error through one write loop.
 */
#include "LinuxPlatform/StandIns/ToolOutput.h"

#include <stdarg.h>
#include <stddef.h>
#include <unistd.h>

bool velmor_tool_print(const struct velmor_text *text) {
    return !text->failed && velmor_write_all(STDOUT_FILENO, text->data, text->length);
}

void velmor_tool_complain(const char *first, ...) {
    struct velmor_text text = {0};
    va_list pieces;
    va_start(pieces, first);
    // The list must end in a null char pointer, the only thing that stops this loop.
    for (const char *piece = first; piece; piece = va_arg(pieces, const char *)) velmor_text_add(&text, piece);
    va_end(pieces);
    // Nothing more can be said when standard error fails too.
    if (!text.failed) (void)velmor_write_all(STDERR_FILENO, text.data, text.length);
    velmor_text_free(&text);
}

void velmor_tool_fail(const char *program, const struct velmor_failure *failure) {
    // An empty step counts as none; otherwise the line would read "arp: : " before the error.
    if (failure->step && *failure->step)
        velmor_tool_complain(program, ": ", failure->step, ": ", velmor_error_text(failure->code), "\n", (char *)NULL);
    else
        velmor_tool_complain(program, ": ", velmor_error_text(failure->code), "\n", (char *)NULL);
}
