#pragma once
// Internal to src/webrtc: owning handles for GLib and GStreamer objects. Nothing outside this folder
// includes it, so no GLib type leaks into the rest of the program.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif

#include <memory>
#include <string>
#include <utility>

#include <glib-object.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace webrtc::detail {

// Takes over one reference to any GObject (elements, pads, transceivers, channels, transports).
template <class T> class GRef {
public:
    GRef() = default;
    static GRef adopt(T* p) { return GRef(p); }
    static GRef take_ref(T* p) {
        if (p) g_object_ref(p);
        return GRef(p);
    }
    GRef(const GRef& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }

private:
    explicit GRef(T* p) : p_(p) {}
    T* p_ = nullptr;
};

struct CapsUnref {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct StructureFree {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
struct PromiseUnref {
    void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct DescFree {
    void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct SdpFree {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};

using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using DescPtr = std::unique_ptr<GstWebRTCSessionDescription, DescFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;

inline std::string take_string(gchar* s) {
    GCharPtr owned(s);
    return s ? std::string(s) : std::string();
}

} // namespace webrtc::detail
