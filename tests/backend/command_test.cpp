// The GUI's command channel: the names its log lines use and the end of the backend when the GUI's last
// sender goes.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "backend/command.hpp"

namespace {

using namespace backend;

TEST(CommandName, NamesTheCommandAndNotItsPayload) {
    const std::pair<UiCommand, std::string> cases[] = {
        {cmd::Connect{1}, "Connect"},
        {cmd::Accept{{}, 1, "s"}, "Accept"},
        {cmd::Switch{1}, "Switch"},
        {cmd::Decline{"s"}, "Decline"},
        {cmd::Disconnect{1}, "Disconnect"},
        {cmd::EndHostSession{}, "EndHostSession"},
        {cmd::NewId{}, "NewId"},
        {cmd::Input{}, "Input"},
        {cmd::SendFile{1, "/tmp/a"}, "SendFile"},
        {cmd::SendFiles{}, "SendFiles"},
        {cmd::FileConsent{true}, "FileConsent"},
        {cmd::SubmitPassword{1, "hunter2"}, "SubmitPassword"},
        {cmd::Chat{1, "hello"}, "Chat"},
        {cmd::StartCall{1}, "StartCall"},
        {cmd::AcceptCall{1}, "AcceptCall"},
        {cmd::DeclineCall{1}, "DeclineCall"},
        {cmd::EndCall{}, "EndCall"},
        {cmd::RemoteAudio{true, 1}, "RemoteAudio"},
    };
    std::set<std::size_t> kinds;
    for (const auto& [c, want] : cases) {
        EXPECT_EQ(command_name(c), want);
        kinds.insert(c.index());
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<UiCommand>) << "every command kind is in the table";
}

TEST(CommandTx, TheChannelClosesWhenTheLastCopyGoes) {
    boost::asio::io_context io;
    auto [tx, rx] = command_channel(io.get_executor());
    std::optional<CommandTx> first(std::move(tx));
    std::optional<CommandTx> copy(*first);

    EXPECT_TRUE(first->send(cmd::Connect{5}));
    first.reset();
    EXPECT_FALSE(rx->is_closed()) << "a copy is still held";
    EXPECT_TRUE(copy->send(cmd::NewId{}));
    copy.reset();
    EXPECT_TRUE(rx->is_closed());

    // What was queued before the end is still served, in order.
    auto a = rx->try_recv();
    auto b = rx->try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::get<cmd::Connect>(*a).id, 5u);
    EXPECT_TRUE(std::holds_alternative<cmd::NewId>(*b));
    EXPECT_FALSE(rx->try_recv());
    EXPECT_FALSE(CommandTx{}.send(cmd::EndCall{})) << "an empty sender takes nothing";
}

} // namespace
