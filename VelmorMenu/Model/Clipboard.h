#pragma once

// The desktop clipboard as the model sees it: plain text in and out. The application gives the
// real one; the model itself needs no graphical session.

#include <optional>
#include <string>

namespace velmor {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's plain text; none when it holds no text.
    virtual std::optional<std::string> text() = 0;
    virtual void setText(const std::string& text) = 0;
};

}  // namespace velmor
