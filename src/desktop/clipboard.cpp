#include "desktop/clipboard.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/x11/clipboard.hpp"
#include "util/log.hpp"
#include "util/stop.hpp"
#include "util/utf8.hpp"

namespace clipboard {
namespace {

auto log() { return util::logger("quillmaren::clipboard"); }

class XClipboard final : public TextClipboard {
public:
    Result<std::string> read_text() override { return get_text(); }
    Result<> write_text(std::string_view text) override { return set_text(text); }
};

} // namespace

std::shared_ptr<TextClipboard> system_clipboard() {
    static auto cb = std::make_shared<XClipboard>();
    return cb;
}

Result<std::string> get_text() {
    auto t = platform::x11::clipboard_read("UTF8_STRING");
    if (!t) return t;
    if (!util::is_valid_utf8(*t)) return util::repair_utf8(*t);
    return t;
}

Result<> set_text(std::string_view text) {
    return platform::x11::clipboard_offer(platform::x11::text_targets(text));
}

Sync::Sync(boost::asio::any_io_executor ex, std::shared_ptr<TextClipboard> clipboard, Flag stop, Flag enabled)
    : clipboard_(std::move(clipboard)), stop_(std::move(stop)), enabled_(std::move(enabled)), outgoing_(ex) {}

void Sync::on_message(std::string bytes) {
    if (!enabled_->load()) return;
    if (!util::is_valid_utf8(bytes)) return;
    std::lock_guard lk(incoming_mu_);
    if (finished_) return;
    while (!incoming_.empty() && incoming_bytes_ + bytes.size() > MAX_QUEUED_BYTES) {
        incoming_bytes_ -= incoming_.front().size();
        incoming_.pop_front();
    }
    incoming_bytes_ += bytes.size();
    incoming_.push_back(std::move(bytes));
}

std::optional<std::string> Sync::take_incoming() {
    std::lock_guard lk(incoming_mu_);
    if (incoming_.empty()) return std::nullopt;
    std::string text = std::move(incoming_.front());
    incoming_.pop_front();
    incoming_bytes_ -= text.size();
    return text;
}

void Sync::begin() {
    auto t = clipboard_->read_text();
    last_ = t ? std::move(*t) : std::string();
    log()->info("clipboard sync active");
}

void Sync::sent(bool ok) {
    std::lock_guard lk(offered_mu_);
    if (in_flight_.empty()) return;
    if (!ok) failed_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
}

void Sync::take_back_failed() {
    std::vector<Offered> failed;
    {
        std::lock_guard lk(offered_mu_);
        failed.swap(failed_);
    }
    for (auto& f : failed)
        if (last_ == f.text) last_ = std::move(f.before);
}

void Sync::pass() {
    take_back_failed();
    if (enabled_->load()) {
        bool wrote = false;
        while (auto in = take_incoming()) {
            if (*in == last_) continue;
            (void)clipboard_->write_text(*in);
            last_ = std::move(*in);
            wrote = true;
        }
        if (wrote) return;
        auto local = clipboard_->read_text();
        if (!local || local->empty() || *local == last_) return;
        {
            std::lock_guard lk(offered_mu_);
            in_flight_.push_back({*local, last_});
        }
        last_ = *local;
        outgoing_.send(std::move(*local));
    } else {
        while (take_incoming()) {
        }
        auto local = clipboard_->read_text();
        last_ = local ? std::move(*local) : std::string();
    }
}

void Sync::finish() {
    log()->debug("clipboard sync stopped");
    {
        std::lock_guard lk(incoming_mu_);
        finished_ = true;
        incoming_.clear();
        incoming_bytes_ = 0;
    }
    outgoing_.close();
}

void run_clipboard_poll(const std::shared_ptr<Sync>& sync, std::stop_token token) {
    sync->begin();
    while (!sync->stopped() && !token.stop_requested()) {
        sync->pass();
        util::sleep_unless_stopped(token, kPollInterval);
    }
    sync->finish();
}

} // namespace clipboard
