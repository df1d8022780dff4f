#pragma once
// The terminal host's decision on an incoming control request: automatic under QLM_AUTO_ACCEPT,
// otherwise a question box for the local user.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace app {

std::string prompt_caption();
std::string prompt_text(std::uint64_t from);

// True to accept. The box runs on `pool` (it blocks until answered); a box that cannot be shown or a job
// that fails counts as a refusal.
boost::asio::awaitable<bool> accept_connection(boost::asio::thread_pool& pool, std::uint64_t from);

} // namespace app
