#pragma once
// What the desktop GUI asks of the backend: one command per user action, sent into an unbounded channel
// and served in order. The GUI holds CommandTx; when its last copy goes, the backend ends.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "protocol/input.hpp"
#include "rtc/host/host.hpp"
#include "util/channel.hpp"

namespace backend {

namespace cmd {
struct Connect {
    std::uint64_t id = 0;
};
struct Accept {
    rtc::HostPermissions perms;
    std::uint64_t from = 0;
    std::string session;
};
struct Switch {
    std::uint64_t id = 0;
};
struct Decline {
    std::string session;
};
struct Disconnect {
    std::uint64_t id = 0;
};
struct EndHostSession {};
struct NewId {};
struct Input {
    std::uint64_t id = 0;
    input::InputEvent event;
};
struct SendFile {
    std::uint64_t id = 0;
    std::string path;
};
struct SendFiles {
    bool from_clipboard = false;
    std::uint64_t id = 0;
    std::vector<std::string> paths;
};
struct FileConsent {
    bool accept = false;
};
struct SubmitPassword {
    std::uint64_t id = 0;
    std::string password;
};
struct Chat {
    std::uint64_t peer = 0;
    std::string text;
};
struct StartCall {
    std::uint64_t peer = 0;
};
struct AcceptCall {
    std::uint64_t peer = 0;
};
struct DeclineCall {
    std::uint64_t peer = 0;
};
struct EndCall {};
struct RemoteAudio {
    bool listen = false;
    std::uint64_t id = 0;
};
} // namespace cmd

// The variant index is the command's tag.
using UiCommand = std::variant<cmd::Connect, cmd::Accept, cmd::Switch, cmd::Decline, cmd::Disconnect,
                               cmd::EndHostSession, cmd::NewId, cmd::Input, cmd::SendFile, cmd::SendFiles,
                               cmd::FileConsent, cmd::SubmitPassword, cmd::Chat, cmd::StartCall,
                               cmd::AcceptCall, cmd::DeclineCall, cmd::EndCall, cmd::RemoteAudio>;

// The command's name for a log line; never its payload (a password travels in one).
const char* command_name(const UiCommand& c);

using CommandRx = util::ChannelPtr<UiCommand>;

// The GUI's end. Copies share it; when the last copy is gone the channel closes.
using CommandTx = util::Sender<UiCommand>;

std::pair<CommandTx, CommandRx> command_channel(boost::asio::any_io_executor ex);

} // namespace backend
