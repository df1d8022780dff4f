#include "backend/command.hpp"

namespace backend {

const char* command_name(const UiCommand& c) {
    static constexpr const char* NAMES[] = {
        "Connect", "Accept",    "Switch",     "Decline",     "Disconnect",  "EndHostSession",
        "NewId",   "Input",     "SendFile",   "SendFiles",   "FileConsent", "SubmitPassword",
        "Chat",    "StartCall", "AcceptCall", "DeclineCall", "EndCall",     "RemoteAudio"};
    static_assert(std::size(NAMES) == std::variant_size_v<UiCommand>);
    return NAMES[c.index()];
}

std::pair<CommandTx, CommandRx> command_channel(boost::asio::any_io_executor ex) {
    auto ch = util::make_channel<UiCommand>(std::move(ex));
    return {CommandTx(ch), ch};
}

} // namespace backend
