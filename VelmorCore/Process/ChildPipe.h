#pragma once

// One pipe that carries a child's output to us, read in bounded chunks with a bounded wait so the
// reader can look up between chunks (for a cancelled download, say).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "Process/FileDescriptor.h"

namespace velmor {

class ChildPipe {
public:
    // Both ends are close-on-exec; the child gets the write end through ChildStream::descriptor.
    // Throws std::system_error.
    ChildPipe();
    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;

    int writeEnd() const { return write_.get(); }
    // Closes our copy of the write end, once the child has its own, so the end of output shows.
    void closeWriteEnd();

    // Up to `limit` bytes as soon as any arrive; "" at the end of output; none when nothing came
    // within `wait`. Throws std::system_error.
    std::optional<std::string> read(std::size_t limit, std::chrono::milliseconds wait);
    // Everything up to the end of output, of which the first `limit` bytes are kept.
    std::string readToEnd(std::size_t limit);

private:
    FileDescriptor read_;
    FileDescriptor write_;
};

}  // namespace velmor
