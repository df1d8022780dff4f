#pragma once
// A backend::Session that only records what it was handed, for the routing decisions of the backend.

#include <memory>
#include <string>
#include <vector>

#include "backend/session.hpp"

namespace qlm_test {

class RecordingSession final : public backend::Session {
public:
    explicit RecordingSession(bool takes_chat = true) : takes_chat_(takes_chat) {}

    boost::asio::awaitable<Result<>> handle_signal(signaling::Json) override { co_return Result<>{}; }
    boost::asio::awaitable<void> close() override { co_return; }
    bool send_chat(std::string text) override {
        chats.push_back(std::move(text));
        return takes_chat_;
    }
    void send_meta(std::string text) override { metas.push_back(std::move(text)); }
    void send_voice(std::vector<std::uint8_t> bytes) override { voices.push_back(std::move(bytes)); }
    bool voice_ready() const override { return true; }
    void submit_password(std::string) override {}
    void send_files(std::vector<std::string>, bool) override {}
    void send_file(std::string) override {}
    void respond_file_consent(bool) override {}
    backend::SharedFlag need_password() const override { return flag_; }
    bool authenticated() const override { return true; }

    std::vector<std::string> chats, metas;
    std::vector<std::vector<std::uint8_t>> voices;

private:
    bool takes_chat_;
    backend::SharedFlag flag_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace qlm_test
