#include "webrtc/rtcp.hpp"

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

namespace webrtc {

RtcpEvent parse_rtcp(std::span<const std::uint8_t> compound) {
    RtcpEvent ev;
    if (compound.empty()) return ev;
    GstBuffer* buf = gst_buffer_new_memdup(compound.data(), compound.size());
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    // Not validated: reduced-size compounds (a lone PLI) are not full RFC 3550 compounds.
    if (!gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) {
        gst_buffer_unref(buf);
        return ev;
    }
    GstRTCPPacket p;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &p); more;
         more = gst_rtcp_packet_move_to_next(&p)) {
        auto type = gst_rtcp_packet_get_type(&p);
        if (type == GST_RTCP_TYPE_RR) {
            ReceiverReport rr;
            guint n = gst_rtcp_packet_get_rb_count(&p);
            for (guint i = 0; i < n; ++i) {
                guint32 ssrc = 0, ext = 0, jitter = 0, lsr = 0, dlsr = 0;
                guint8 frac = 0;
                gint32 lost = 0;
                gst_rtcp_packet_get_rb(&p, i, &ssrc, &frac, &lost, &ext, &jitter, &lsr, &dlsr);
                rr.blocks.push_back({ssrc, frac, lost, ext, jitter});
            }
            ev.receiver_reports.push_back(std::move(rr));
        } else if (type == GST_RTCP_TYPE_PSFB) {
            auto fb = gst_rtcp_packet_fb_get_type(&p);
            if (fb == GST_RTCP_PSFB_TYPE_PLI) ev.pli = true;
            if (fb == GST_RTCP_PSFB_TYPE_FIR) ev.fir = true;
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    gst_buffer_unref(buf);
    return ev;
}

} // namespace webrtc
