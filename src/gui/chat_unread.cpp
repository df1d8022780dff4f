#include "gui/app.hpp"

namespace gui {

std::uint32_t GuiApp::chat_unread(std::uint64_t peer) const {
    if (!shared) return 0;
    std::lock_guard lk(shared->mu);
    auto it = shared->value.chats.find(peer);
    return it == shared->value.chats.end() ? 0 : it->second.unread;
}

} // namespace gui
