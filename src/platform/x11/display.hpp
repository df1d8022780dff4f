#pragma once
// Connections to the X server that never end the process. Xlib's default handlers exit on any
// protocol error and on a lost connection; the handlers installed here record the error for the code
// that made the request instead. The error handler is process-wide in Xlib, so every X connection of
// the program should be opened here and its requests checked with an ErrorTrap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

struct DisplayCloser {
    void operator()(Display* d) const noexcept;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The display connections go to, as $DISPLAY names it ("" when unset).
std::string display_name();

// A new connection to $DISPLAY. Errors: "no X display: DISPLAY is not set",
// "cannot open display :N".
Result<DisplayPtr> open_display();

// A new connection to the display `name`; a non-empty `cookie` (MIT-MAGIC-COOKIE-1 data) is offered
// instead of what this process's own XAUTHORITY holds.
Result<DisplayPtr> open_display(const std::string& name, const std::string& cookie);

// A connection owned by the calling thread, opened on first use and opened anew after the old one
// was lost. Valid until the thread ends or the next call after a loss.
Result<Display*> thread_display();

// True once the connection hit an I/O error (server gone); such a Display may only be closed.
bool connection_lost(Display* d);

// The server's text for an X error code: "BadMatch (invalid parameter attributes)".
std::string error_text(Display* d, int code);

// A number no other connection of this process had, while `d` is open here; 0 once it was closed (a
// later connection may get the same address) or for a Display not opened here.
std::uint64_t connection_id(Display* d);

// Collects the protocol errors of requests made on one connection while the trap lives. A Display is
// used by one thread at a time, so traps on it nest but never interleave.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* d);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process every request so far; the first error text since the trap was
    // set ("BadMatch (invalid parameter attributes)"), "connection to the X server lost", or nothing.
    std::optional<std::string> check();
    // The first error seen so far, without a round trip.
    std::optional<std::string> seen() const;

private:
    Display* d_;
    unsigned long start_;
};

} // namespace platform::x11
