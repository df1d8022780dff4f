#pragma once
// The word a file push sends back to the user who started it; the GUI reads it without the rest of
// the session module.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace rtc {

// What a push tells the user who sent it, as it goes.
struct PushReport {
    enum Kind : std::uint8_t {
        Asking,         // the host's user is asked
        Progress,       // `name`: `done` of `total` bytes
        Sent,           // `files` went whole (0: none could be read)
        Declined,       // the host's user said no
        DeclinedBefore, // said no earlier in this session, so nothing is asked or sent
        Unanswered,     // no answer within the consent limit
        CutOff,         // the session ended, or the channel failed, before the last byte
    } kind = Asking;
    std::string name;
    std::uint64_t done = 0, total = 0;
    std::size_t files = 0;
};
using PushSink = std::function<void(PushReport)>;

inline PushReport push_word(PushReport::Kind kind, std::string name = {}, std::uint64_t done = 0,
                            std::uint64_t total = 0) {
    PushReport r;
    r.kind = kind;
    r.name = std::move(name);
    r.done = done;
    r.total = total;
    return r;
}

} // namespace rtc
