#pragma once
// A scripted signalling server for tests: one plain WebSocket endpoint on loopback that records what
// each client sends (texts, pings, how the connection ended) and sends what the test tells it to.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

class ScriptServer {
public:
    ScriptServer();
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::string url() const; // ws://127.0.0.1:PORT/ws
    unsigned short port() const;

    // What the current (newest) connection did, in order: "ping", "text:<payload>", "binary", and at
    // the end one of "close-frame", "eof", "error:<message>".
    std::vector<std::string> events() const;
    int connections() const;
    // Waits until pred(events()) holds; false after `timeout`.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until some event contains `needle`.
    bool wait_contains(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // To the current connection, in order.
    void send_text(std::string text);
    void send_binary(std::string data);
    void close_with_frame();
    void drop(); // TCP close without a close frame

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace apptest
