#include "app/prompt.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "foundation/config.hpp"
#include "platform/message_box.hpp"
#include "util/log.hpp"
#include "util/env.hpp"

namespace app {

namespace asio = boost::asio;

std::string prompt_caption() {
    return "quillmaren \u2014 incoming connection";
}

std::string prompt_text(std::uint64_t from) {
    return fmt::format("Allow {} to view and control this PC?\n\nOnly accept if you know who this is.", from);
}

namespace {
asio::awaitable<int> ask(std::uint64_t from) {
    co_return message_box::yes_no_warning(prompt_caption(), prompt_text(from));
}
} // namespace

asio::awaitable<bool> accept_connection(asio::thread_pool& pool, std::uint64_t from) {
    // Read at every request, so the host can be switched without a restart of the loop.
    if (util::env_text("QLM_AUTO_ACCEPT")) {
        util::logger("quillmaren::app")->info("auto-accepting {} (QLM_AUTO_ACCEPT set)", from);
        co_return true;
    }
    try {
        const int answer = co_await asio::co_spawn(pool, ask(from), asio::use_awaitable);
        co_return answer == message_box::IDYES;
    } catch (const std::exception&) {
        co_return false;
    }
}

} // namespace app
