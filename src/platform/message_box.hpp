#pragma once
// Native Yes/No question box (warning icon, no owner window), with the answer codes of the Windows
// message box: 6 for Yes, 7 for No, 0 when the box could not be shown.

#include <functional>
#include <string>

namespace message_box {

inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Blocks the calling thread until the user answers; safe on any thread that is not the one running an
// SDL event loop. Without a display it logs a warning and answers 0.
int yes_no_warning(const std::string& caption, const std::string& text);

// Tests answer the box themselves; an empty function brings the real box back.
using Answerer = std::function<int(const std::string& caption, const std::string& text)>;
void set_answerer(Answerer answer);

} // namespace message_box
