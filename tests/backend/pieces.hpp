#pragma once
// One piece of the GUI backend driven alone, on an io_context of the test's own: the signalling
// sender is a channel the test reads, the sessions come from a recording factory, and the publication
// and repaint are counted. No network, no event loop.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/harness.hpp"
#include "backend/link.hpp"

namespace backendtest {

struct Pieces {
    asio::io_context io;
    std::shared_ptr<Record> rec = std::make_shared<Record>();
    backend::Link link;
    int publishes = 0, repaints = 0, restores = 0;
    std::map<std::string, std::shared_ptr<FakeSession>> sessions; // by session id

    Pieces() {
        link.ex = io.get_executor();
        link.ui = std::make_shared<backend::Guarded<backend::UiShared>>();
        link.settings = std::make_shared<backend::Guarded<settings::Settings>>();
        link.repaint_fn = [this] { ++repaints; };
        link.publish_fn = [this] { ++publishes; };
        link.signal_tx = util::make_channel<signaling::ClientMsg>(link.ex);
        link.svc.lookup_pubkey = [](std::uint64_t) -> asio::awaitable<Result<std::optional<std::string>>> {
            co_return std::optional<std::string>("a2V5");
        };
        link.svc.new_host = [this](backend::HostBuild b) -> asio::awaitable<Result<backend::SessionPtr>> {
            co_return build("host", b.session, true);
        };
        link.svc.new_controller =
            [this](backend::ControllerBuild b) -> asio::awaitable<Result<backend::SessionPtr>> {
            co_return build("ctrl", b.session, false);
        };
        link.svc.window.restore = [this] { ++restores; };
        link.svc.audio.voice = [this](std::string, std::string, audio::FrameSink) -> backend::SoundPtr {
            return std::make_unique<FakeSound>(rec, &Record::alive_voice, &Record::voice_fed);
        };
        link.svc.audio.loopback = [this](audio::FrameSink) -> backend::SoundPtr {
            return std::make_unique<FakeSound>(rec, &Record::alive_loopback, nullptr);
        };
        // The admission watches and newcomer polls spawned meanwhile never fire during a test.
        link.svc.newcomer_poll = std::chrono::hours(1);
    }

    // Runs one operation of a piece to its end.
    void drive(asio::awaitable<void> op) {
        bool done = false;
        std::exception_ptr failed;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            failed = e;
            done = true;
        });
        // Out of work, the context stops; each operation starts it again.
        while (!done)
            if (io.run_one() == 0) io.restart();
        if (failed) std::rethrow_exception(failed);
    }

    // What went to the service since the last call, as written on the wire.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto m = link.signal_tx->try_recv())
            out.push_back(signaling::write(*m));
        return out;
    }

    void allow_unattended() {
        std::lock_guard lk(link.settings->mu);
        link.settings->value.require_approval = false;
        link.settings->value.unattended_password = "pw";
    }

    template <class F> auto ui(F f) {
        std::lock_guard lk(link.ui->mu);
        return f(link.ui->value);
    }

private:
    Result<backend::SessionPtr> build(const char* role, const std::string& id, bool host) {
        {
            std::lock_guard lk(rec->mu);
            if (rec->fail_builds)
                return std::unexpected(util::Error("peer connection refused").context("cannot build"));
            rec->built.push_back(std::string(role) + ":" + id);
        }
        auto s = std::make_shared<FakeSession>(rec, id, host);
        sessions[id] = s;
        return s;
    }
};

} // namespace backendtest
