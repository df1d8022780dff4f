#pragma once
// The CLIPBOARD selection of X. On X the data stays with the client that owns the selection, so the
// process keeps one owner thread with a connection and a hidden window of its own: it takes the
// selection when content is set and serves every request for it (large data incrementally) until
// another client takes it over or the process ends. Reads use a second connection of the service.
// All calls block for at most about a second (a read: what its caller allows) and may be made from
// any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace platform::x11 {

// One representation of the content: the target name ("UTF8_STRING", "text/uri-list") and its bytes.
struct ClipTarget {
    std::string target;
    std::string data;
};

// Takes the selection and offers exactly these targets (besides TARGETS and TIMESTAMP). "STRING"
// data is served as Latin-1: characters outside it become '?'.
Result<> clipboard_offer(std::vector<ClipTarget> targets);

// Gives the content this process serves to a running clipboard manager (the freedesktop
// CLIPBOARD_MANAGER / SAVE_TARGETS convention), so that it outlives the process; waits at most a
// few seconds for the manager. Also done at exit. Errors: no manager, refused, no answer.
Result<> clipboard_hand_over();

// How long a read waits for the owner's first answer by default.
inline constexpr std::chrono::milliseconds CLIPBOARD_ANSWER_WAIT{500};

// The selection's content in one target. Errors: no owner, the target refused, no answer within
// `answer_wait`.
Result<std::string> clipboard_read(std::string_view target,
                                   std::chrono::milliseconds answer_wait = CLIPBOARD_ANSWER_WAIT);

// The target names the current owner offers.
Result<std::vector<std::string>> clipboard_targets();

// The text offer: UTF8_STRING, text/plain;charset=utf-8, STRING and TEXT.
std::vector<ClipTarget> text_targets(std::string_view utf8);

} // namespace platform::x11
