// Each piece of the GUI backend alone: the call and the sound over a fake set of partners; the
// signalling messages and the GUI's commands over the two sides with a recording session factory and
// the signalling sender read back. Every row starts from nothing.

#include <functional>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "backend/calls.hpp"
#include "backend/commands.hpp"
#include "backend/pieces.hpp"
#include "backend/recording_session.hpp"
#include "backend/signalling.hpp"

namespace {

using namespace backendtest;
using backend::CallPhase;
using signaling::ServerMsg;
namespace kind = backend::kind;

// The partners as the two sides would hold them: 7 is a controller entry, 9 controls the host session.
struct FakePartners final : backend::Partners {
    std::map<std::uint64_t, std::shared_ptr<qlm_test::RecordingSession>> ctrls;
    std::optional<std::uint64_t> host;
    std::shared_ptr<qlm_test::RecordingSession> host_session = std::make_shared<qlm_test::RecordingSession>();
    std::map<std::uint64_t, std::shared_ptr<qlm_test::RecordingSession>> ever; // kept after a partner leaves

    backend::SessionPtr voice_session(std::uint64_t peer) const override {
        if (auto it = ctrls.find(peer); it != ctrls.end()) return it->second;
        return host == peer ? host_session : nullptr;
    }
    bool present(std::uint64_t peer) const override { return ctrls.contains(peer) || host == peer; }
    std::optional<std::uint64_t> host_peer() const override { return host; }
    // The kind byte of everything sent to `peer`.
    std::vector<std::uint8_t> kinds_to(std::uint64_t peer) const {
        std::vector<std::uint8_t> out;
        if (auto it = ever.find(peer); it != ever.end())
            for (auto& v : it->second->voices)
                out.push_back(v.at(0));
        return out;
    }
};

// One event for the call, as the loop would hand it over.
using CallStep = std::function<void(backend::Calls&, FakePartners&)>;
CallStep start(std::uint64_t p) {
    return [p](backend::Calls& c, FakePartners&) { c.start(p); };
}
CallStep accept(std::uint64_t p) {
    return [p](backend::Calls& c, FakePartners&) { c.accept(p); };
}
CallStep decline(std::uint64_t p) {
    return [p](backend::Calls& c, FakePartners&) { c.decline(p); };
}
CallStep hang_up() {
    return [](backend::Calls& c, FakePartners&) { c.hang_up(); };
}
CallStep listen(bool on, std::uint64_t p) {
    return [on, p](backend::Calls& c, FakePartners&) { c.remote_audio(on, p); };
}
CallStep from(std::uint64_t p, std::vector<std::uint8_t> bytes) {
    return [p, bytes](backend::Calls& c, FakePartners&) { c.on_control(p, bytes); };
}
CallStep mic(std::vector<std::uint8_t> frame) {
    return [frame](backend::Calls& c, FakePartners&) { c.on_mic(frame); };
}
CallStep loopback(std::vector<std::uint8_t> packet) {
    return [packet](backend::Calls& c, FakePartners&) { c.on_loopback(packet); };
}
CallStep leave(std::uint64_t p) {
    return [p](backend::Calls&, FakePartners& f) {
        f.ctrls.erase(p);
        if (f.host == p) f.host.reset();
    };
}

struct CallRow {
    const char* name;
    std::vector<CallStep> steps;
    CallPhase phase;
    std::optional<std::uint64_t> peer;
    std::vector<std::uint8_t> to7, to9; // kind bytes sent to each partner
    int engines, captures;              // running at the end
};

TEST(CallsAlone, EachEventMovesTheCallAndTheSoundAsTheTableSays) {
    const std::vector<std::uint8_t> frame{kind::VOICE_FRAME, 1, 0};
    const std::vector<std::uint8_t> sound{kind::SOUND_FRAME, 1, 0};
    const std::vector<CallRow> rows = {
        {"a ring out that is accepted",
         {start(7), from(7, {kind::CALL_ACCEPT})},
         CallPhase::Active,
         7,
         {kind::CALL_RING},
         {},
         1,
         0},
        {"a ring in that the user accepts",
         {from(9, {kind::CALL_RING}), accept(9)},
         CallPhase::Active,
         9,
         {},
         {kind::CALL_ACCEPT},
         1,
         0},
        {"both ring at once",
         {start(7), from(7, {kind::CALL_RING}), from(7, {kind::CALL_DECLINE})},
         CallPhase::Idle,
         std::nullopt,
         {kind::CALL_RING, kind::CALL_DECLINE},
         {},
         0,
         0},
        {"a third ring during a call is busy",
         {from(9, {kind::CALL_RING}), accept(9), from(7, {kind::CALL_RING})},
         CallPhase::Active,
         9,
         {kind::CALL_DECLINE},
         {kind::CALL_ACCEPT},
         1,
         0},
        {"hanging up tells the partner",
         {start(7), from(7, {kind::CALL_ACCEPT}), hang_up()},
         CallPhase::Idle,
         std::nullopt,
         {kind::CALL_RING, kind::CALL_END},
         {},
         0,
         0},
        {"the caller gives up while this side rings",
         {from(9, {kind::CALL_RING}), from(9, {kind::CALL_END})},
         CallPhase::Idle,
         std::nullopt,
         {},
         {},
         0,
         0},
        {"declining a ring",
         {from(9, {kind::CALL_RING}), decline(9)},
         CallPhase::Idle,
         std::nullopt,
         {},
         {kind::CALL_DECLINE},
         0,
         0},
        {"an accept naming another partner",
         {from(9, {kind::CALL_RING}), accept(7)},
         CallPhase::Ringing,
         9,
         {},
         {},
         0,
         0},
        {"no ring to a partner without a session", {start(5)}, CallPhase::Idle, std::nullopt, {}, {}, 0, 0},
        {"microphone frames go only during the call",
         {mic(frame), start(7), from(7, {kind::CALL_ACCEPT}), mic(frame)},
         CallPhase::Active,
         7,
         {kind::CALL_RING, kind::VOICE_FRAME},
         {},
         1,
         0},
        {"a partner that leaves ends the call without a word",
         {start(7), from(7, {kind::CALL_ACCEPT}), leave(7)},
         CallPhase::Idle,
         std::nullopt,
         {kind::CALL_RING},
         {},
         0,
         0},
        {"the host's controller gets this PC's sound",
         {from(9, {kind::SOUND_START}), loopback(sound)},
         CallPhase::Idle,
         std::nullopt,
         {},
         {kind::SOUND_FRAME},
         0,
         1},
        {"a partner this PC controls does not",
         {from(7, {kind::SOUND_START}), loopback(sound)},
         CallPhase::Idle,
         std::nullopt,
         {},
         {},
         0,
         0},
        {"the listener's stop ends the capture",
         {from(9, {kind::SOUND_START}), from(9, {kind::SOUND_STOP}), loopback(sound)},
         CallPhase::Idle,
         std::nullopt,
         {},
         {},
         0,
         0},
        {"listening asks and stops asking",
         {listen(true, 7), listen(false, 7)},
         CallPhase::Idle,
         std::nullopt,
         {kind::SOUND_START, kind::SOUND_STOP},
         {},
         0,
         0},
        {"an empty message", {from(9, {})}, CallPhase::Idle, std::nullopt, {}, {}, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Pieces p;
        FakePartners partners;
        partners.ctrls[7] = partners.ever[7] = std::make_shared<qlm_test::RecordingSession>();
        partners.host = 9;
        partners.ever[9] = partners.host_session;
        backend::Calls calls(p.link, partners, util::make_channel<std::vector<std::uint8_t>>(p.link.ex),
                             util::make_channel<std::vector<std::uint8_t>>(p.link.ex));
        for (const auto& step : row.steps) {
            step(calls, partners);
            calls.check_partners(); // as the event loop does after every event
        }
        EXPECT_EQ(calls.state().phase, row.phase);
        EXPECT_EQ(calls.state().peer, row.peer);
        EXPECT_EQ(p.ui([](auto& u) { return u.call; }), calls.state()) << "every change is published";
        EXPECT_EQ(partners.kinds_to(7), row.to7);
        EXPECT_EQ(partners.kinds_to(9), row.to9);
        EXPECT_EQ(p.rec->alive_voice, row.engines);
        EXPECT_EQ(p.rec->alive_loopback, row.captures);
    }
}

// ---- the two sides behind the signalling messages and the commands -----------------------------------

struct Sides {
    Pieces p;
    backend::Requests requests{p.link};
    std::unique_ptr<backend::ControllerSide> ctrl;
    std::unique_ptr<backend::HostSide> host;
    std::unique_ptr<backend::Signalling> signalling;
    FakePartners no_partners;
    std::unique_ptr<backend::Calls> calls;
    std::unique_ptr<backend::Commands> commands;

    Sides() {
        auto ex = p.link.ex;
        auto control = util::make_channel<backend::ControlMsg>(ex);
        auto notes = util::make_channel<backend::SessionNote>(ex);
        ctrl = std::make_unique<backend::ControllerSide>(p.link, control, notes);
        host = std::make_unique<backend::HostSide>(p.link, control, util::make_channel<std::uint64_t>(ex),
                                                   notes, util::make_channel<backend::NewcomerTick>(ex));
        signalling = std::make_unique<backend::Signalling>(p.link, requests, *ctrl, *host);
        calls = std::make_unique<backend::Calls>(p.link, no_partners,
                                                 util::make_channel<std::vector<std::uint8_t>>(ex),
                                                 util::make_channel<std::vector<std::uint8_t>>(ex));
        commands = std::make_unique<backend::Commands>(p.link, requests, *ctrl, *host, *calls,
                                                       std::make_shared<std::atomic<std::uint64_t>>(42));
    }
    ~Sides() {
        commands.reset();
        calls.reset();
        signalling.reset();
        host.reset();
        ctrl.reset();
    }

    // "type session" or "type to" of everything sent since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& text : p.sent()) {
            const auto j = nlohmann::json::parse(text);
            out.push_back(j.at("type").get<std::string>() + " " +
                          (j.contains("session") ? j.at("session").get<std::string>() : j.at("to").dump()));
        }
        return out;
    }
    // The controller entries and whether each has a live session.
    std::vector<std::pair<std::uint64_t, bool>> entries() const {
        std::vector<std::pair<std::uint64_t, bool>> out;
        for (auto& [id, e] : ctrl->entries())
            out.emplace_back(id, e.peer != nullptr);
        return out;
    }
    std::vector<std::string> closed() { return p.rec->closed; }
    void say(ServerMsg::Variant m) { p.drive(signalling->handle(ServerMsg{std::move(m)})); }
};

// A request of this PC to control a partner, as the Connect command or the connect list makes it.
struct Ask {
    std::uint64_t id;
};
using SignalStep = std::variant<Ask, ServerMsg::Variant>;

struct SignalRow {
    const char* name;
    bool unattended, fail_signals;
    std::vector<SignalStep> steps;
    std::vector<std::string> sent;
    std::vector<std::pair<std::uint64_t, bool>> entries;
    std::optional<std::uint64_t> host_peer;
    std::optional<std::string> error, incoming;
    std::vector<std::string> closed;
};

TEST(SignallingAlone, EachMessageReachesTheSideWhoseSessionItNames) {
    using M = ServerMsg;
    const std::vector<SignalRow> rows = {
        {"a confirmed request that is accepted goes live",
         false,
         false,
         {Ask{7}, M::ConnectOk{"c7", 7}, M::Accepted{"c7", {}}},
         {"connect 7"},
         {{7, true}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {}},
        {"a declined request goes and says why",
         false,
         false,
         {Ask{7}, M::ConnectOk{"c7", 7}, M::Declined{"c7"}},
         {"connect 7"},
         {},
         std::nullopt,
         "the remote PC declined the connection",
         std::nullopt,
         {}},
        {"an error removes only the unconfirmed requests",
         false,
         false,
         {Ask{7}, Ask{8}, M::ConnectOk{"c7", 7}, M::Error{"busy", "no"}},
         {"connect 7", "connect 8"},
         {{7, false}},
         std::nullopt,
         "no [busy]",
         std::nullopt,
         {}},
        {"a confirmation for a partner never asked is dropped",
         false,
         false,
         {M::ConnectOk{"c5", 5}, M::Accepted{"c5", {}}},
         {},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {}},
        {"a request the policy accepts is built when the service says so",
         true,
         false,
         {M::Incoming{"h1", 9}, M::Accepted{"h1", {}}},
         {"accept h1"},
         {},
         9,
         std::nullopt,
         std::nullopt,
         {}},
        {"a request the policy asks about is shown and nothing sent",
         false,
         false,
         {M::Incoming{"h1", 9}},
         {},
         {},
         std::nullopt,
         std::nullopt,
         "h1",
         {}},
        {"the host's controller leaving ends the session without bye",
         true,
         false,
         {M::Incoming{"h1", 9}, M::Accepted{"h1", {}}, M::PeerGone{"h1"}},
         {"accept h1"},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"h1"}},
        {"a caller leaving before its answer takes its request off the screen",
         false,
         false,
         {M::Incoming{"h1", 9}, M::PeerGone{"h1"}},
         {},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {}},
        {"a rejected payload closes the controller session silently",
         false,
         true,
         {Ask{7}, M::ConnectOk{"c7", 7}, M::Accepted{"c7", {}}, M::Signal{"c7", {}}},
         {"connect 7"},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"c7"}},
        {"a newcomer waits beside the live session and goes with its caller",
         true,
         false,
         {M::Incoming{"h1", 9}, M::Accepted{"h1", {}}, M::Incoming{"h2", 8}, M::Accepted{"h2", {}},
          M::PeerGone{"h2"}},
         {"accept h1", "accept h2"},
         {},
         9,
         std::nullopt,
         std::nullopt,
         {"h2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sides s;
        if (row.unattended) s.p.allow_unattended();
        s.p.rec->fail_signals = row.fail_signals;
        for (const auto& step : row.steps) {
            if (auto* a = std::get_if<Ask>(&step))
                s.ctrl->add(a->id);
            else
                s.say(std::get<ServerMsg::Variant>(step));
        }
        EXPECT_EQ(s.sent(), row.sent);
        EXPECT_EQ(s.entries(), row.entries);
        EXPECT_EQ(s.host->peer(), row.host_peer);
        EXPECT_EQ(s.p.ui([](auto& u) { return u.error; }), row.error);
        EXPECT_EQ(
            s.p.ui([](auto& u) { return u.incoming ? std::optional(u.incoming->first) : std::nullopt; }),
            row.incoming);
        EXPECT_EQ(s.closed(), row.closed);
    }
}

// The role switch a host session's controller asks for, beside the GUI's commands.
struct SwitchFrom {
    std::uint64_t id;
};
using CommandStep = std::variant<backend::UiCommand, SwitchFrom>;

struct CommandRow {
    const char* name;
    bool live_ctrl, live_host,
        shown; // controller 7 live as "c7"; host "h9" controlled by 9; "h1" from 9 shown
    std::vector<CommandStep> commands;
    std::vector<std::string> sent;
    std::vector<std::pair<std::uint64_t, bool>> entries;
    std::optional<std::uint64_t> host_peer;
    std::vector<std::string> closed;
    int restores;
};

TEST(CommandsAlone, EachCommandActsOnlyOnTheStateItNames) {
    namespace cmd = backend::cmd;
    const std::vector<CommandRow> rows = {
        {"connect asks once",
         false,
         false,
         false,
         {cmd::Connect{7}, cmd::Connect{7}},
         {"connect 7"},
         {{7, false}},
         std::nullopt,
         {},
         0},
        {"disconnecting a live connection says bye and closes it",
         true,
         false,
         false,
         {cmd::Disconnect{7}},
         {"bye c7"},
         {},
         std::nullopt,
         {"c7"},
         0},
        {"disconnecting a partner without an entry sends nothing",
         false,
         false,
         false,
         {cmd::Disconnect{7}},
         {},
         {},
         std::nullopt,
         {},
         0},
        {"ending the host session says bye",
         false,
         true,
         false,
         {cmd::EndHostSession{}},
         {"bye h9"},
         {},
         std::nullopt,
         {"h9"},
         0},
        {"ending a host session that is not there sends nothing",
         false,
         false,
         false,
         {cmd::EndHostSession{}},
         {},
         {},
         std::nullopt,
         {},
         0},
        {"the controller's switch request ends the host session and connects back",
         false,
         true,
         false,
         {SwitchFrom{9}},
         {"bye h9", "connect 9"},
         {{9, false}},
         std::nullopt,
         {"h9"},
         1},
        {"a switch request from anyone else is ignored",
         false,
         true,
         false,
         {SwitchFrom{8}},
         {},
         {},
         9,
         {},
         0},
        {"a switch request from a partner with an entry asks nothing more",
         false,
         true,
         false,
         {cmd::Connect{9}, SwitchFrom{9}},
         {"connect 9", "bye h9"},
         {{9, false}},
         std::nullopt,
         {"h9"},
         1},
        {"accepting the request shown",
         false,
         false,
         true,
         {cmd::Accept{{}, 9, "h1"}},
         {"accept h1"},
         {},
         std::nullopt,
         {},
         0},
        {"accepting a request no longer shown",
         false,
         false,
         true,
         {cmd::Accept{{}, 9, "h0"}},
         {},
         {},
         std::nullopt,
         {},
         0},
        {"declining any request",
         false,
         false,
         true,
         {cmd::Decline{"h0"}},
         {"decline h0"},
         {},
         std::nullopt,
         {},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sides s;
        if (row.live_ctrl) {
            s.ctrl->add(7);
            s.say(ServerMsg::ConnectOk{"c7", 7});
            s.say(ServerMsg::Accepted{"c7", {}});
        }
        if (row.live_host) {
            s.p.allow_unattended();
            s.say(ServerMsg::Incoming{"h9", 9});
            s.say(ServerMsg::Accepted{"h9", {}});
        }
        if (row.shown) s.say(ServerMsg::Incoming{"h1", 9});
        (void)s.sent();
        for (const auto& step : row.commands) {
            if (auto* sw = std::get_if<SwitchFrom>(&step))
                s.p.drive(s.commands->switch_request(sw->id));
            else
                s.p.drive(s.commands->handle(std::get<backend::UiCommand>(step)));
        }
        EXPECT_EQ(s.sent(), row.sent);
        EXPECT_EQ(s.entries(), row.entries);
        EXPECT_EQ(s.host->peer(), row.host_peer);
        EXPECT_EQ(s.closed(), row.closed);
        EXPECT_EQ(s.p.restores, row.restores);
    }
}

struct ChatRow {
    const char* name;
    bool ctrl_entry; // 9 is also a controller entry, still without a session
    std::uint64_t to;
    std::vector<std::string> host_lines; // what the host session h9 was handed
    bool recorded;
};

TEST(CommandsAlone, AChatLineGoesToTheControllerEntryBeforeTheHostSession) {
    const std::vector<ChatRow> rows = {
        {"the host session's controller", false, 9, {"hi"}, true},
        {"a partner that is both, whose entry has no session yet", true, 9, {}, false},
        {"a partner with no session at all", false, 5, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sides s;
        s.p.allow_unattended();
        s.say(ServerMsg::Incoming{"h9", 9});
        s.say(ServerMsg::Accepted{"h9", {}});
        if (row.ctrl_entry) s.ctrl->add(9);
        s.p.drive(s.commands->handle(backend::cmd::Chat{row.to, "hi"}));
        EXPECT_EQ(s.p.rec->chats["h9"], row.host_lines);
        EXPECT_EQ(s.p.ui([&](auto& u) { return u.chats.contains(row.to); }), row.recorded);
    }
}

} // namespace
