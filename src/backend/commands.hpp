#pragma once
// What the backend does with each command of the GUI, and with the role switch a host session's
// controller asks for; each is handed to the piece whose state it concerns.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/calls.hpp"
#include "backend/controller_side.hpp"
#include "backend/host_side.hpp"
#include "backend/link.hpp"
#include "backend/signalling.hpp"

namespace backend {

using IdCell = std::shared_ptr<std::atomic<std::uint64_t>>;

class Commands {
public:
    Commands(Link& link, Requests& requests, ControllerSide& ctrl, HostSide& host, Calls& calls,
             IdCell id_cell)
        : link_(link), requests_(requests), ctrl_(ctrl), host_(host), calls_(calls),
          id_cell_(std::move(id_cell)) {}

    boost::asio::awaitable<void> handle(UiCommand command);
    // The controller of the host session asked this PC to take over.
    boost::asio::awaitable<void> switch_request(std::uint64_t from);

private:
    void accept(const cmd::Accept& m);

    Link& link_;
    Requests& requests_;
    ControllerSide& ctrl_;
    HostSide& host_;
    Calls& calls_;
    IdCell id_cell_;
};

} // namespace backend
