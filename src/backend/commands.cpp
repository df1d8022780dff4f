#include "backend/commands.hpp"

#include "backend/readers.hpp"

namespace backend {

namespace asio = boost::asio;
using signaling::ClientMsg;

asio::awaitable<void> Commands::handle(UiCommand command) {
    if (auto* m = std::get_if<cmd::Connect>(&command)) {
        ctrl_.connect(m->id);
    } else if (auto* m = std::get_if<cmd::Accept>(&command)) {
        accept(*m);
    } else if (auto* m = std::get_if<cmd::Decline>(&command)) {
        // An answer to an older request leaves the newer one shown; the older one is still declined,
        // which is what the user said of it.
        requests_.forget(m->session);
        link_.send(ClientMsg::Decline{m->session});
        link_.repaint();
    } else if (auto* m = std::get_if<cmd::Disconnect>(&command)) {
        co_await ctrl_.disconnect(m->id);
        link_.publish();
        link_.repaint();
    } else if (std::holds_alternative<cmd::EndHostSession>(command)) {
        // The user ended being controlled: a request still waiting to be admitted must not take the
        // session's place a moment later.
        co_await host_.end();
        link_.publish();
        link_.repaint();
    } else if (std::holds_alternative<cmd::NewId>(command)) {
        auto id = co_await link_.svc.new_id();
        if (id) {
            id_cell_->store(*id);
            (void)co_await link_.svc.heartbeat(*id);
            std::lock_guard lk(link_.ui->mu);
            link_.ui->value.my_id = *id;
        }
        link_.repaint();
    } else if (auto* m = std::get_if<cmd::Input>(&command)) {
        ctrl_.input(m->id, std::move(m->event));
    } else if (auto* m = std::get_if<cmd::SendFile>(&command)) {
        if (auto s = ctrl_.session_of(m->id)) s->send_file(std::move(m->path));
    } else if (auto* m = std::get_if<cmd::SendFiles>(&command)) {
        if (auto s = ctrl_.session_of(m->id))
            s->push_files(std::move(m->paths), m->from_clipboard, file_push_sink(link_.sinks(), m->id));
    } else if (auto* m = std::get_if<cmd::FileConsent>(&command)) {
        // An answer to an offer that has gone would grant or refuse what nobody asks for any more.
        if (take_offer_answer(link_.ui)) host_.respond_file_consent(m->accept);
        link_.repaint();
    } else if (auto* m = std::get_if<cmd::SubmitPassword>(&command)) {
        ctrl_.submit_password(m->id, std::move(m->password));
    } else if (auto* m = std::get_if<cmd::Chat>(&command)) {
        // A controller entry wins over the host session, even without a session of its own.
        const SessionPtr s = ctrl_.has(m->peer) ? ctrl_.session_of(m->peer) : host_.session_for(m->peer);
        if (!chat_to_session(s, m->text)) co_return;
        push_own_chat(link_.ui, m->peer, std::move(m->text));
        link_.repaint();
    } else if (auto* m = std::get_if<cmd::Switch>(&command)) {
        if (auto s = ctrl_.session_of(m->id)) {
            backend_log()->info("switch: signalling host {} to take over", m->id);
            s->send_meta(std::string(SWITCH_REQUEST));
        }
        link_.repaint();
    } else if (auto* m = std::get_if<cmd::StartCall>(&command)) {
        calls_.start(m->peer);
    } else if (auto* m = std::get_if<cmd::AcceptCall>(&command)) {
        calls_.accept(m->peer);
    } else if (auto* m = std::get_if<cmd::DeclineCall>(&command)) {
        calls_.decline(m->peer);
    } else if (std::holds_alternative<cmd::EndCall>(command)) {
        calls_.hang_up();
    } else if (auto* m = std::get_if<cmd::RemoteAudio>(&command)) {
        calls_.remote_audio(m->listen, m->id);
    }
}

void Commands::accept(const cmd::Accept& m) {
    // Only the request still pending: the GUI's window may show another one by now.
    bool pending = false;
    {
        std::lock_guard lk(link_.ui->mu);
        auto& inc = link_.ui->value.incoming;
        pending = inc && inc->first == m.session && inc->second == m.from;
        if (pending) inc.reset();
    }
    if (!pending) return;
    requests_.answered(m.session);
    host_.accept(m.session, m.from, m.perms, true);
    link_.repaint();
}

asio::awaitable<void> Commands::switch_request(std::uint64_t from) {
    // Only the admitted controller of the live session may make this PC end it; a request left over
    // from a session that has gone is not acted upon.
    if (!host_.admitted_controller(from)) {
        backend_log()->debug("switch request from {} ignored: not the admitted controller of this PC", from);
        co_return;
    }
    backend_log()->info("switch: closing current session + requesting control of {}", from);
    // This PC becomes the controller: nobody else is let in to control it meanwhile.
    co_await host_.end();
    ctrl_.request(from);
    if (link_.svc.window.restore) link_.svc.window.restore();
    link_.publish();
    link_.repaint();
}

} // namespace backend
