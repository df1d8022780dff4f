#include "app/service_input.hpp"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/service_files.hpp"
#include "desktop/inject.hpp"
#include "foundation/config.hpp"
#include "platform/service_session.hpp"
#include "platform/x11/xtest.hpp"
#include "util/stop.hpp"

namespace service {
namespace fs = std::filesystem;

namespace {

bool is_run_command(const input::InputEvent& ev) {
    return std::holds_alternative<input::RunCommand>(ev);
}

std::uint32_t le32(const std::array<std::byte, 4>& b) {
    return std::to_integer<std::uint32_t>(b[0]) | (std::to_integer<std::uint32_t>(b[1]) << 8) |
           (std::to_integer<std::uint32_t>(b[2]) << 16) | (std::to_integer<std::uint32_t>(b[3]) << 24);
}

} // namespace

void helper_log(std::string_view line) {
    if (auto dir = service_data_dir()) append_log(*dir, HELPER_LOG, line);
}

fs::path input_socket_dir() {
    if (::geteuid() == 0) return "/run/quillmaren";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && fs::path(x).is_absolute())
        return fs::path(x) / "quillmaren";
    return config::temp_dir() / fmt::format("quillmaren-run-{}", ::geteuid());
}

bool peer_allowed(uid_t uid) {
    return uid == 0 || service_session::uid_on_seat0(uid);
}

bool attach_to_console() {
    auto display = service_session::active_display();
    if (!display) return false;
    return static_cast<bool>(platform::xtest::attach_thread_display(display->name, display->cookie));
}

HelperThreadHooks helper_thread_hooks() {
    return HelperThreadHooks{
        [] { return Clock::now(); },
        attach_to_console,
        [](const input::InputEvent& ev) { inject::inject(ev); },
        helper_log,
    };
}

void input_helper_thread(const util::ChannelPtr<input::InputEvent>& rx, const HelperThreadHooks& hooks) {
    // The first event always attaches.
    Clock::time_point last_attach = hooks.now() - std::chrono::seconds(1);
    bool attached = false;
    std::uint64_t count = 0;
    for (;;) {
        // 1. The next event; the thread ends once every sender is gone and nothing is left.
        auto ev = rx->recv_blocking(std::chrono::seconds(1));
        if (!ev) {
            if (rx->is_closed() && rx->size() == 0) return;
            continue;
        }
        // Commands would run with the helper's rights; the socket loop drops them too.
        if (is_run_command(*ev)) continue;
        // 2. Re-attach; a clock that reads earlier than the last attempt counts as no time passed.
        const auto now = hooks.now();
        if (now >= last_attach && now - last_attach >= REATTACH_AFTER) {
            last_attach = now;
            if (hooks.attach()) attached = true;
        }
        // 3.-4. Play it back, count it, log sparsely.
        hooks.inject(*ev);
        ++count;
        if (count < 4 || count % 300 == 0)
            hooks.log(fmt::format("injected {} events (desk attached: {})", count, attached));
    }
}

void serve_connection(const service_socket::Fd& conn, const std::function<void(input::InputEvent)>& deliver,
                      const std::stop_token& stop) {
    std::string payload;
    for (;;) {
        std::array<std::byte, 4> head{};
        if (!service_socket::read_exact(conn, head.data(), head.size(), stop)) return;
        // The length is checked before anything is allocated for it.
        const std::uint32_t len = le32(head);
        if (len == 0 || len > MAX_FRAME_BYTES) return;
        payload.resize(len);
        if (!service_socket::read_exact(conn, reinterpret_cast<std::byte*>(payload.data()), len, stop))
            return;
        auto ev = input::read_event(payload);
        if (!ev || is_run_command(*ev)) continue;
        deliver(std::move(*ev));
    }
}

void serve_input_socket(const InputSocket& socket, const std::stop_token& stop) {
    const fs::path path = socket.dir / INPUT_SOCKET_NAME;
    while (!stop.stop_requested()) {
        // 4.1 One instance of the socket.
        auto ready = service_socket::ensure_owned_dir(socket.dir);
        auto listener = ready ? service_socket::listen_at(path, SOCKET_RCVBUF)
                              : Result<service_socket::Fd>(std::unexpected(ready.error()));
        if (!listener) {
            socket.log("CreateNamedPipe failed; retrying");
            util::sleep_unless_stopped(stop, LISTEN_RETRY);
            continue;
        }
        // 4.2 One client; closing the listener refuses everyone else until this client is done.
        auto conn = service_socket::accept_one(*listener, stop);
        listener->reset();
        if (!conn) continue;
        auto peer = service_socket::peer_cred(*conn);
        if (!peer || !socket.allow(peer->uid)) continue;
        // 4.3-4.4 Its frames, then a fresh instance at once.
        serve_connection(*conn, socket.deliver, stop);
    }
    ::unlink(path.c_str());
}

void run_input_helper() {
    // 1. Starting line.
    helper_log("input helper starting");
    // 2. The channel and its thread; this loop keeps the sender for the life of the process.
    static boost::asio::io_context io;
    auto channel = util::make_channel<input::InputEvent>(io.get_executor());
    std::thread([channel] { input_helper_thread(channel, helper_thread_hooks()); }).detach();
    // 3.-4. The peer check stands in for the pipe's security descriptor.
    InputSocket socket{input_socket_dir(), peer_allowed,
                       [channel](input::InputEvent ev) { channel->send(std::move(ev)); }, helper_log};
    std::stop_source never;
    for (;;)
        serve_input_socket(socket, never.get_token());
}

} // namespace service
