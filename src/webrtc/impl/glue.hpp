#pragma once
// Internal to src/webrtc: signal connections that never outlive the object they call into.

#include <memory>

#include <spdlog/spdlog.h>

#include "webrtc/impl/gst_ptr.hpp"

namespace webrtc::detail {

// Connects `cb` with a weak reference as user data; the reference is freed with the closure, which
// GLib keeps alive while a handler runs, so a handler never sees a dangling pointer.
template <class T> gulong connect_weak(gpointer instance, const char* signal, GCallback cb, std::weak_ptr<T> w) {
    auto* box = new std::weak_ptr<T>(std::move(w));
    return g_signal_connect_data(
        instance, signal, cb, box, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
        GConnectFlags(0));
}

template <class T> std::shared_ptr<T> lock(gpointer user_data) {
    return static_cast<std::weak_ptr<T>*>(user_data)->lock();
}

std::shared_ptr<spdlog::logger> log();

} // namespace webrtc::detail
