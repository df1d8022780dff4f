// The "auth" exchange over real data channels between two peer connections on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>

#include "rtc/auth.hpp"
#include "support/pair.hpp"

using namespace std::chrono_literals;
using qlm_test::Latest;
using qlm_test::Pair;
using webrtc::ConnectionState;
using webrtc::DataChannel;
using webrtc::Message;

namespace {

class EnvPassword {
public:
    explicit EnvPassword(const char* value) {
        if (const char* old = std::getenv("QLM_PASSWORD")) saved_ = old;
        if (value)
            ::setenv("QLM_PASSWORD", value, 1);
        else
            ::unsetenv("QLM_PASSWORD");
    }
    ~EnvPassword() {
        if (saved_)
            ::setenv("QLM_PASSWORD", saved_->c_str(), 1);
        else
            ::unsetenv("QLM_PASSWORD");
    }

private:
    std::optional<std::string> saved_;
};

// A host with a password (or none) and a controller that answers through the session's own handler,
// keeping every raw host message it saw.
struct AuthEnds {
    util::Runtime& rt;
    Pair p;
    std::shared_ptr<std::atomic<bool>> authenticated, host_closed;
    std::shared_ptr<std::atomic<bool>> need_password = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<rtc::ChannelSlot> auth_slot = std::make_shared<rtc::ChannelSlot>();
    rtc::SendFifo fifo;
    Latest<std::string> announced, repaints, ctrl_closed_channels;
    Latest<Message> from_host;
    Latest<std::string> host_chat;

    AuthEnds(util::Runtime& r, std::optional<std::string> password, rtc::AuthGuard& guard = rtc::AUTH_GUARD)
        : rt(r), p(r), authenticated(std::make_shared<std::atomic<bool>>(!rtc::session_password(password))),
          host_closed(std::make_shared<std::atomic<bool>>(false)),
          fifo(boost::asio::make_strand(r.executor())) {
        // A second channel shows that the connection as a whole came up, with or without "auth".
        auto chat = p.host->create_data_channel("chat").value();
        chat->on_message([this](Message m) { host_chat.set(m.data); });
        EXPECT_TRUE(rtc::add_host_auth_channel(p.host, rt.executor(), std::move(password), authenticated,
                                               host_closed, guard)
                        .has_value());
        p.ctrl->on_data_channel([this](std::shared_ptr<DataChannel> dc) {
            announced.set(dc->label());
            dc->on_close([this, l = dc->label()] { ctrl_closed_channels.set(l); });
            if (dc->label() != "auth") return;
            auth_slot->set(dc);
            std::weak_ptr<DataChannel> w = dc;
            rtc::AuthReplyHandler reply(
                [w](std::string_view b) {
                    if (auto c = w.lock()) (void)c->send_binary(b);
                },
                need_password, [this] { repaints.set("repaint"); });
            dc->on_message([this, reply](Message m) {
                from_host.set(m);
                reply(m.data);
            });
        });
        p.negotiate();
    }

    // Both ends down before the collectors above go away. A close the host began itself may still be
    // running (a second close returns at once), so its end is awaited first.
    ~AuthEnds() {
        p.close_both();
        p.host_states.wait_for(ConnectionState::Closed, 5000ms);
        p.ctrl_states.wait_for(ConnectionState::Closed, 5000ms);
    }

    bool connected() { return p.ctrl_states.wait_for(ConnectionState::Connected); }
};

Message bin(std::string_view s) {
    return {true, std::string(s)};
}

} // namespace

class AuthChannel : public ::testing::Test {
protected:
    util::Runtime rt{2, 1};
};

TEST_F(AuthChannel, NoOrEmptyPasswordMeansNoChannelAndAdmission) {
    EnvPassword env("RIGHT");
    for (std::optional<std::string> pw : {std::optional<std::string>(), std::optional<std::string>("")}) {
        AuthEnds e(rt, pw);
        ASSERT_TRUE(e.connected());
        ASSERT_TRUE(e.announced.wait_for("chat"));
        EXPECT_TRUE(e.authenticated->load());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(e.announced.all(), std::vector<std::string>{"chat"});
        EXPECT_TRUE(e.from_host.all().empty());
    }
}

TEST_F(AuthChannel, EnvironmentPasswordAnswersTheDemandAndIsAdmitted) {
    EnvPassword env("RIGHT");
    rtc::AuthGuard guard;
    AuthEnds e(rt, std::string("RIGHT"), guard);
    ASSERT_TRUE(e.connected());
    ASSERT_TRUE(e.from_host.wait_for(bin(rtc::AUTH_OK)));
    EXPECT_EQ(e.from_host.all(), (std::vector<Message>{bin(rtc::AUTH_NEED), bin(rtc::AUTH_OK)}));
    EXPECT_TRUE(e.authenticated->load());
    EXPECT_FALSE(e.host_closed->load());
    EXPECT_FALSE(e.need_password->load());
    EXPECT_TRUE(e.repaints.wait([](auto& v) { return v.size() == 1; }));
    EXPECT_FALSE(e.p.host->state() == ConnectionState::Closed);
}

TEST_F(AuthChannel, WrongPasswordIsRefusedAndTheHostCloses) {
    EnvPassword env("wrong");
    rtc::AuthGuard guard;
    AuthEnds e(rt, std::string("RIGHT"), guard);
    ASSERT_TRUE(e.connected());
    ASSERT_TRUE(e.from_host.wait_for(bin(rtc::AUTH_REJECTED)));
    EXPECT_TRUE(e.p.host_states.wait_for(ConnectionState::Closed));
    EXPECT_TRUE(e.host_closed->load());
    EXPECT_FALSE(e.authenticated->load());
    ASSERT_TRUE(e.repaints.wait([](auto& v) { return v.size() == 1; }));
    EXPECT_TRUE(e.need_password->load());
    // The close reaches the controller: the host's channels end.
    EXPECT_TRUE(e.ctrl_closed_channels.wait_for("auth"));
    EXPECT_EQ(guard.state().failures, 1u);
}

TEST_F(AuthChannel, UserPasswordGoesOutThroughSubmit) {
    EnvPassword env(nullptr);
    rtc::AuthGuard guard;
    AuthEnds e(rt, std::string("RIGHT"), guard);
    ASSERT_TRUE(e.connected());
    ASSERT_TRUE(e.repaints.wait([](auto& v) { return v.size() == 1; }));
    EXPECT_TRUE(e.need_password->load()) << "no QLM_PASSWORD: the user is asked";
    rtc::submit_password(e.fifo, e.auth_slot, *e.need_password, "RIGHT");
    EXPECT_FALSE(e.need_password->load());
    ASSERT_TRUE(e.from_host.wait_for(bin(rtc::AUTH_OK)));
    EXPECT_TRUE(e.authenticated->load());
}

// Submitted before the host's channel is known: dropped, not delivered when the channel arrives.
TEST_F(AuthChannel, SubmitBeforeTheChannelSendsNothing) {
    EnvPassword env(nullptr);
    rtc::AuthGuard guard;
    auto fifo = boost::asio::make_strand(rt.executor());
    auto slot = std::make_shared<rtc::ChannelSlot>();
    std::atomic<bool> need{true};
    rtc::submit_password(fifo, slot, need, "RIGHT");
    EXPECT_FALSE(need.load());

    AuthEnds e(rt, std::string("RIGHT"), guard);
    ASSERT_TRUE(e.connected());
    ASSERT_TRUE(e.repaints.wait([](auto& v) { return v.size() == 1; }));
    slot->set(e.auth_slot->get());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(e.authenticated->load());
    EXPECT_EQ(guard.state().failures, 0u) << "nothing reached the host";
    rtc::submit_password(fifo, slot, need, "RIGHT");
    EXPECT_TRUE(e.from_host.wait_for(bin(rtc::AUTH_OK)))
        << "the same slot delivers once it holds the channel";
}

// The process-wide record: four failures behind it, one more session's wrong attempt starts the
// lock-out and the next session, with the right password, is refused byte for byte.
TEST_F(AuthChannel, LockOutOfOneSessionRefusesTheNext) {
    for (int i = 0; i < 4; ++i)
        rtc::auth_record(false);
    {
        EnvPassword env("wrong");
        AuthEnds e(rt, std::string("RIGHT"));
        ASSERT_TRUE(e.connected());
        ASSERT_TRUE(e.from_host.wait_for(bin(rtc::AUTH_REJECTED)));
    }
    EXPECT_TRUE(rtc::auth_locked());
    EnvPassword env("RIGHT");
    AuthEnds e(rt, std::string("RIGHT"));
    ASSERT_TRUE(e.connected());
    ASSERT_TRUE(e.from_host.wait_for(bin(rtc::AUTH_LOCKED)));
    auto got = e.from_host.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].binary);
    EXPECT_EQ(got[1].data, R"({"ok":false,"locked":true})");
    EXPECT_TRUE(e.p.host_states.wait_for(ConnectionState::Closed));
    EXPECT_TRUE(e.host_closed->load());
    EXPECT_FALSE(e.authenticated->load());
    EXPECT_TRUE(e.ctrl_closed_channels.wait_for("auth"));
}
