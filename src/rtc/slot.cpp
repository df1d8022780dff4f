#include "rtc/slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace rtc {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> rtc_log() {
    static auto l = util::logger("quillmaren::rtc");
    return l;
}

asio::awaitable<void> AsyncMutex::lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
}

void AsyncMutex::unlock() {
    slot_.try_receive([](boost::system::error_code) {});
}

} // namespace rtc
