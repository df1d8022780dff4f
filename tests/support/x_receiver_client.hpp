#pragma once
// Test side of the receiver X client (x_receiver.cpp): starts it, reads what it saw, stops it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

using namespace std::chrono_literals;

class XReceiver {
public:
    // Starts `program` with its window at the given root rectangle and waits until it is mapped and
    // focused. nullptr when it does not come up within a few seconds. A receiver with a `key_pause`
    // sleeps that long before it translates each key event, like a busy application.
    static std::unique_ptr<XReceiver> start(const std::string& program, int x, int y, int w, int h,
                                            std::chrono::milliseconds key_pause = 0ms);
    ~XReceiver();
    XReceiver(const XReceiver&) = delete;
    XReceiver& operator=(const XReceiver&) = delete;

    std::optional<std::string> next_line(std::chrono::milliseconds timeout);
    // Reads until a line satisfies `done` (included in the result) or `timeout` passes.
    std::vector<std::string> read_until(const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds timeout = 5s);
    // Reads until nothing has come for `quiet`.
    std::vector<std::string> drain(std::chrono::milliseconds quiet = 200ms);

private:
    XReceiver(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    pid_t pid_;
    int in_;
    int out_;
    std::string buffer_;
};

// The server's whole core keymap (every keysym of every keycode), read on a connection of its own.
std::vector<unsigned long> keyboard_mapping();

// "key press Control_L 0 -" -> "press Control_L", for each key line in order; other lines left out.
std::vector<std::string> key_events(const std::vector<std::string>& lines);

// "key press KEYSYM STATE HEX" lines -> the UTF-8 text they carry, in order; Escape keys left out.
std::string typed_text(const std::vector<std::string>& lines);

} // namespace testsupport
