#include "media/codec.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <turbojpeg.h>
#include <wels/codec_api.h>

#include "media/codec_log.hpp"
#include "util/log.hpp"

namespace codec {

namespace {

std::string decoding_state_text(long st) {
    static constexpr std::pair<long, const char*> kNames[] = {
        {dsFramePending, "frame pending"},       {dsRefLost, "reference lost"},
        {dsBitstreamError, "bitstream error"},   {dsDepLayerLost, "dependent layer lost"},
        {dsNoParamSets, "no parameter sets"},    {dsDataErrorConcealed, "data error concealed"},
        {dsRefListNullPtrs, "null reference"},   {dsInvalidArgument, "invalid argument"},
        {dsInitialOptExpected, "not initialised"}, {dsOutOfMemory, "out of memory"},
        {dsDstBufNeedExpan, "destination buffer too small"},
    };
    std::string names;
    for (auto [bit, name] : kNames) {
        if (st & bit) {
            if (!names.empty()) names += ", ";
            names += name;
        }
    }
    return fmt::format("decoding state 0x{:x} ({})", st, names.empty() ? "unknown" : names);
}

} // namespace

float usable_fps(float fps) { return std::isfinite(fps) && fps > 0.0f ? fps : 30.0f; }

std::uint32_t idr_period(float fps) {
    const float twice = 2.0f * fps;
    std::uint32_t n = 0;
    if (twice >= 4294967295.0f) {
        n = std::numeric_limits<std::uint32_t>::max();
    } else if (twice > 0.0f) { // NaN and negatives give 0
        n = static_cast<std::uint32_t>(twice);
    }
    return std::max<std::uint32_t>(2, n);
}

// ---- H.264 encoder -------------------------------------------------------------------------------------

Result<H264Encoder> build_encoder(std::uint32_t bitrate, float fps) {
    ISVCEncoder* enc = nullptr;
    const int rc = WelsCreateSVCEncoder(&enc);
    if (rc != 0) {
        if (enc) WelsDestroySVCEncoder(enc);
        return util::fail("WelsCreateSVCEncoder returned {}", rc);
    }
    if (!enc) return util::fail("VTable missing function.");
    return H264Encoder(enc, bitrate, usable_fps(fps));
}

H264Encoder::H264Encoder(H264Encoder&& o) noexcept
    : enc_(std::exchange(o.enc_, nullptr)), bitrate_(o.bitrate_), fps_(o.fps_), initialised_(o.initialised_),
      width_(o.width_), height_(o.height_), scratch_(std::move(o.scratch_)), idr_wanted_(o.idr_wanted_),
      shown_content_(o.shown_content_), shown_idr_(std::move(o.shown_idr_)), stream_(std::move(o.stream_)) {}

H264Encoder& H264Encoder::operator=(H264Encoder&& o) noexcept {
    if (this != &o) {
        release();
        enc_ = std::exchange(o.enc_, nullptr);
        bitrate_ = o.bitrate_;
        fps_ = o.fps_;
        initialised_ = o.initialised_;
        width_ = o.width_;
        height_ = o.height_;
        scratch_ = std::move(o.scratch_);
        idr_wanted_ = o.idr_wanted_;
        shown_content_ = o.shown_content_;
        shown_idr_ = std::move(o.shown_idr_);
        stream_ = std::move(o.stream_);
    }
    return *this;
}

H264Encoder::~H264Encoder() { release(); }

void H264Encoder::release() {
    if (!enc_) return;
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
    enc_ = nullptr;
}

void H264Encoder::force_idr() {
    idr_wanted_ = true;
}

Result<> H264Encoder::apply_size(std::uint32_t w, std::uint32_t h) {
    if (std::max(w, h) > 3840 || std::min(w, h) > 2160)
        return util::fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    SEncParamExt p{};
    if (int rc = enc_->GetDefaultParams(&p); rc != 0) return util::fail("GetDefaultParams returned {}", rc);
    const int rate = static_cast<int>(std::min<std::uint32_t>(bitrate_, INT_MAX));
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(w);
    p.iPicHeight = static_cast<int>(h);
    p.iTargetBitrate = rate;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = fps_;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(w);
    layer.iVideoHeight = static_cast<int>(h);
    layer.fFrameRate = fps_;
    layer.iSpatialBitrate = rate;
    layer.iMaxSpatialBitrate = rate;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = idr_period(fps_);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;

    if (!initialised_) {
        if (int rc = enc_->InitializeExt(&p); rc != 0) return util::fail("InitializeExt returned {}", rc);
        initialised_ = true;
        int level = WELS_LOG_QUIET;
        if (int rc = enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level); rc != 0)
            return util::fail("SetOption(trace level) returned {}", rc);
        int format = videoFormatI420;
        if (int rc = enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
            return util::fail("SetOption(data format) returned {}", rc);
    } else {
        if (int rc = enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0)
            return util::fail("SetOption(encode parameters) returned {}", rc);
        if (int rc = enc_->ForceIntraFrame(true); rc != 0) return util::fail("ForceIntraFrame returned {}", rc);
    }
    width_ = w;
    height_ = h;
    return {};
}

Result<EncodedFrame> H264Encoder::encode_i420(const I420& pic, std::uint64_t content) {
    if (pic.width == 0 || pic.height == 0 || (pic.width | pic.height) & 1)
        return util::fail("picture of {}x{} cannot be encoded", pic.width, pic.height);
    if (content != 0 && content == shown_content_) {
        if (idr_wanted_ && !shown_idr_.empty()) {
            // Nothing was encoded since: the decoder starts over on the same picture, and the
            // encoder's next picture refers to what it referred to before.
            idr_wanted_ = false;
            return shown_idr_;
        }
        if (!idr_wanted_) {
            if (auto same = stream_.unchanged()) {
                EncodedFrame unit{FRAME_TAG_H264};
                unit.insert(unit.end(), same->begin(), same->end());
                return unit;
            }
        }
    }
    if (pic.width != width_ || pic.height != height_) {
        if (auto r = apply_size(pic.width, pic.height); !r) return std::unexpected(r.error());
    }
    if (idr_wanted_) {
        if (int rc = enc_->ForceIntraFrame(true); rc != 0)
            return util::fail("ForceIntraFrame returned {}", rc);
        idr_wanted_ = false;
    }
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iStride[0] = static_cast<int>(pic.width);
    src.iStride[1] = src.iStride[2] = static_cast<int>(pic.width / 2);
    src.pData[0] = const_cast<unsigned char*>(pic.y());
    src.pData[1] = const_cast<unsigned char*>(pic.u());
    src.pData[2] = const_cast<unsigned char*>(pic.v());
    src.iPicWidth = static_cast<int>(pic.width);
    src.iPicHeight = static_cast<int>(pic.height);
    src.uiTimeStamp = 0;
    SFrameBSInfo info{};
    shown_idr_.clear();
    shown_content_ = 0;
    if (int rc = enc_->EncodeFrame(&src, &info); rc != 0) return util::fail("EncodeFrame returned {}", rc);

    EncodedFrame unit{FRAME_TAG_H264};
    const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& li = info.sLayerInfo[l];
        std::size_t len = 0;
        for (int n = 0; n < li.iNalCount; ++n) len += static_cast<std::size_t>(li.pNalLengthInByte[n]);
        unit.insert(unit.end(), li.pBsBuf, li.pBsBuf + len);
    }
    // A picture skipped by the rate control leaves the viewer without it: the next is encoded.
    shown_content_ = unit.size() > 1 ? content : 0;
    if (unit.size() > 1) {
        stream_.saw(std::span<const std::uint8_t>(unit).subspan(1));
        if (info.eFrameType == videoFrameTypeIDR && content != 0) shown_idr_ = unit;
    }
    return unit;
}

Result<EncodedFrame> H264Encoder::encode(const RgbaFrame& frame) {
    Result<EncodedFrame> r = [&]() -> Result<EncodedFrame> {
        if (frame.width == 0 || frame.height == 0) return util::fail("empty picture ({}x{})", frame.width, frame.height);
        if (frame.rgba.size() != std::size_t{frame.width} * frame.height * 4)
            return util::fail("frame buffer size mismatch");
        rgba_to_i420(frame, scratch_, MIN_ENCODED_SIDE);
        return encode_i420(scratch_);
    }();
    if (!r) log()->warn("h264 encode: {}", r.error().chain());
    return r;
}

// ---- JPEG ------------------------------------------------------------------------------------------------

namespace {
struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle x) : h(x) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

// Decoded pictures bigger than this are refused before anything is allocated: the header is the
// peer's to choose.
constexpr std::uint64_t kMaxDecodedPixels = 8192ull * 8192ull;
} // namespace

Result<EncodedFrame> encode_jpeg(const RgbaFrame& frame, std::uint8_t quality) {
    Result<EncodedFrame> r = [&]() -> Result<EncodedFrame> {
        if (frame.width == 0 || frame.height == 0) return util::fail("empty picture ({}x{})", frame.width, frame.height);
        if (frame.rgba.size() != std::size_t{frame.width} * frame.height * 4)
            return util::fail("frame buffer size mismatch");
        if (frame.width > INT_MAX / 4 || frame.height > INT_MAX) return util::fail("picture too large");
        TjHandle tj(tjInitCompress());
        if (!tj.h) return util::fail("{}", tjGetErrorStr2(nullptr));
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        const int q = std::clamp<int>(quality, 1, 100);
        // RGBX reads the RGBA picture in place and ignores alpha: the same image as an RGB copy.
        if (tjCompress2(tj.h, frame.rgba.data(), static_cast<int>(frame.width), 0, static_cast<int>(frame.height),
                        TJPF_RGBX, &jpeg, &size, TJSAMP_420, q, 0) != 0) {
            std::string why = tjGetErrorStr2(tj.h);
            if (jpeg) tjFree(jpeg);
            return util::fail("{}", why);
        }
        EncodedFrame unit;
        unit.reserve(size + 1);
        unit.push_back(FRAME_TAG_JPEG);
        unit.insert(unit.end(), jpeg, jpeg + size);
        tjFree(jpeg);
        return unit;
    }();
    if (!r) log()->warn("jpeg encode: {}", r.error().chain());
    return r;
}

std::optional<RgbaFrame> decode_jpeg(std::span<const std::uint8_t> payload) {
    RgbaFrame pic;
    if (!decode_jpeg(payload, pic)) return std::nullopt;
    return pic;
}

bool decode_jpeg(std::span<const std::uint8_t> payload, RgbaFrame& out) {
    Result<> r = [&]() -> Result<> {
        if (payload.empty()) return util::fail("empty image");
        TjHandle tj(tjInitDecompress());
        if (!tj.h) return util::fail("{}", tjGetErrorStr2(nullptr));
        int w = 0, h = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(tj.h, payload.data(), payload.size(), &w, &h, &sub, &cs) != 0)
            return util::fail("{}", tjGetErrorStr2(tj.h));
        if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > kMaxDecodedPixels)
            return util::fail("image size {}x{} refused", w, h);
        const std::size_t need = std::size_t(w) * std::size_t(h) * 4;
        if (out.rgba.size() != need) std::vector<std::uint8_t>(need).swap(out.rgba);
        out.width = static_cast<std::uint32_t>(w);
        out.height = static_cast<std::uint32_t>(h);
        if (tjDecompress2(tj.h, payload.data(), payload.size(), out.rgba.data(), w, w * 4, h, TJPF_RGBA, 0) != 0)
            return util::fail("{}", tjGetErrorStr2(tj.h));
        return {};
    }();
    if (!r) {
        log()->warn("jpeg decode: {}", r.error().chain());
        return false;
    }
    return true;
}

// ---- H.264 decoder ---------------------------------------------------------------------------------------

H264Decoder& H264Decoder::operator=(H264Decoder&& o) noexcept {
    if (this != &o) {
        release();
        dec_ = std::exchange(o.dec_, nullptr);
    }
    return *this;
}

H264Decoder::~H264Decoder() { release(); }

void H264Decoder::release() {
    if (!dec_) return;
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
    dec_ = nullptr;
}

Result<H264Decoder> H264Decoder::create() {
    ISVCDecoder* d = nullptr;
    if (long rc = WelsCreateDecoder(&d); rc != 0 || !d) {
        if (d) WelsDestroyDecoder(d);
        return util::fail("WelsCreateDecoder returned {}", rc);
    }
    auto fail_with = [&](const char* what, long rc) {
        WelsDestroyDecoder(d);
        return util::fail("{} returned {}", what, rc);
    };
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (long rc = d->Initialize(&param); rc != 0) return fail_with("Initialize", rc);
    int quiet = WELS_LOG_QUIET;
    if (long rc = d->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) {
        d->Uninitialize();
        return fail_with("SetOption(trace level)", rc);
    }
    int threads = 0;
    if (long rc = d->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0) {
        d->Uninitialize();
        return fail_with("SetOption(threads)", rc);
    }
    int conceal = ERROR_CON_DISABLE;
    if (long rc = d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &conceal); rc != 0) {
        d->Uninitialize();
        return fail_with("SetOption(error concealment)", rc);
    }
    return H264Decoder(d);
}

std::optional<RgbaFrame> decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload) {
    RgbaFrame pic;
    if (!decode_h264(d, payload, pic)) return std::nullopt;
    return pic;
}

bool decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload, RgbaFrame& out) {
    auto p = d.decode_planes(payload);
    if (!p) return false;
    i420_to_rgba(*p, out);
    return true;
}

bool decode_h264(H264Decoder& d, std::span<const std::uint8_t> payload, YuvFrame& out) {
    auto p = d.decode_planes(payload);
    if (!p) return false;
    out.width = p->width;
    out.height = p->height;
    // A buffer of another size belongs to a picture size gone by.
    if (out.data.size() != out.bytes()) std::vector<std::uint8_t>(out.bytes()).swap(out.data);
    const auto copy = [](const std::uint8_t* src, std::uint32_t stride, std::uint32_t w, std::uint32_t h,
                         std::uint8_t* dst) {
        for (std::uint32_t r = 0; r < h; ++r)
            std::memcpy(dst + std::size_t{r} * w, src + std::size_t{r} * stride, w);
    };
    copy(p->y, p->y_stride, out.width, out.height, out.data.data());
    copy(p->u, p->uv_stride, out.chroma_width(), out.chroma_height(), const_cast<std::uint8_t*>(out.u()));
    copy(p->v, p->uv_stride, out.chroma_width(), out.chroma_height(), const_cast<std::uint8_t*>(out.v()));
    return true;
}

std::optional<PlanesView> H264Decoder::decode_planes(std::span<const std::uint8_t> payload) {
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        log()->warn("h264 decode: access unit of {} bytes exceeds the decoder's limit", payload.size());
        return std::nullopt;
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    DECODING_STATE st =
        dec_->DecodeFrameNoDelay(payload.data(), static_cast<int>(payload.size()), planes, &info);
    if (st != dsErrorFree) {
        log()->warn("h264 decode: {}", decoding_state_text(st));
        return std::nullopt;
    }
    if (info.iBufferStatus == 0) {
        int held = 0;
        if (long rc = dec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &held); rc != 0) {
            log()->warn("h264 decode: {}", decoding_state_text(rc));
            return std::nullopt;
        }
        if (held <= 0) return std::nullopt;
        planes[0] = planes[1] = planes[2] = nullptr;
        info = SBufferInfo{};
        st = dec_->FlushFrame(planes, &info);
        if (st != dsErrorFree) {
            log()->warn("h264 decode: {}", decoding_state_text(st));
            return std::nullopt;
        }
        if (info.iBufferStatus == 0) {
            log()->warn("h264 decode: {}",
                        "Buffer status invalid, we have outstanding frames but failed to flush them.");
            return std::nullopt;
        }
    }
    if (!planes[0] || !planes[1] || !planes[2]) return std::nullopt;

    // Extents come from the decoder's own report, never from the payload.
    const SSysMEMBuffer& sb = info.UsrData.sSystemBuffer;
    const int w = sb.iWidth, h = sb.iHeight, ys = sb.iStride[0], cs = sb.iStride[1];
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || ys < w || cs < (w + 1) / 2) {
        log()->warn("h264 decode: implausible picture {}x{} with strides {}/{}", w, h, ys, cs);
        return std::nullopt;
    }
    return PlanesView{planes[0],
                      planes[1],
                      planes[2],
                      static_cast<std::uint32_t>(ys),
                      static_cast<std::uint32_t>(cs),
                      static_cast<std::uint32_t>(w),
                      static_cast<std::uint32_t>(h)};
}

// ---- decoder thread --------------------------------------------------------------------------------------

void run_decoder(util::ChannelPtr<EncodedFrame> rx, FrameSlot slot, Repaint repaint,
                 std::shared_ptr<std::atomic<bool>> need_keyframe) {
    std::optional<H264Decoder> h264;
    // Decoded into: the picture the slot handed back last time, so a stream of one size goes round
    // two buffers instead of allocating (and faulting in) a new one per picture.
    RgbaFrame pic;
    // The same for a slot that keeps the decoder's planar pictures.
    YuvFrame planes;
    const bool keep_planes = slot.keeps_planes();
    bool first = true;
    std::uint32_t shown_w = 0, shown_h = 0;
    // Units that would leave the decoder and the picture as they are, so they are not decoded again
    // (a still screen's repeats): the last IDR unit decoded while every picture decoded since is one
    // nothing refers to, and the last unit decoded when nothing refers to its picture.
    EncodedFrame idle_idr, idle_repeat;
    for (;;) {
        std::optional<EncodedFrame> unit = rx->recv_blocking(std::chrono::seconds(1));
        if (!unit) {
            if (rx->is_closed() && rx->size() == 0) break;
            continue;
        }
        if (unit->empty()) continue;
        const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(*unit).subspan(1);
        bool as_planes = false; // the picture is in `planes`, else in `pic`
        if ((*unit)[0] == FRAME_TAG_H264) {
            // The encoder sends the tag alone for a skipped picture: nothing was lost, and an empty
            // buffer would tell the decoder the stream has ended.
            if (payload.empty()) continue;
            if ((!idle_idr.empty() && *unit == idle_idr) || (!idle_repeat.empty() && *unit == idle_repeat))
                continue;
            if (!h264) {
                auto d = H264Decoder::create();
                if (!d) {
                    log()->warn("h264 decoder init: {}", d.error().chain());
                    continue;
                }
                h264.emplace(std::move(*d));
            }
            const bool decoded =
                keep_planes ? decode_h264(*h264, payload, planes) : decode_h264(*h264, payload, pic);
            if (!decoded) {
                idle_idr.clear();
                idle_repeat.clear();
                need_keyframe->store(true, std::memory_order_relaxed);
                continue;
            }
            as_planes = keep_planes;
            const auto kind = picture_kind(payload);
            if (kind && kind->idr)
                idle_idr = *unit;
            else if (!kind || kind->reference)
                idle_idr.clear();
            if (kind && !kind->reference)
                idle_repeat = *unit;
            else
                idle_repeat.clear();
        } else if ((*unit)[0] == FRAME_TAG_JPEG) {
            idle_idr.clear();
            idle_repeat.clear();
            if (!decode_jpeg(payload, pic)) continue;
        } else {
            continue;
        }
        const std::uint32_t w = as_planes ? planes.width : pic.width,
                            h = as_planes ? planes.height : pic.height;
        if (!first && (w != shown_w || h != shown_h)) log()->debug("picture size now {}x{}", w, h);
        shown_w = w;
        shown_h = h;
        if (first) {
            log()->info("first frame {}x{}", w, h);
            if (const char* out = std::getenv("QLM_FRAME_OUT"); out && *out) {
                (void)capture::save_png(as_planes ? i420_to_rgba(FrameSlot::view(planes)) : pic, out);
            }
        }
        if (as_planes)
            planes = slot.exchange(std::move(planes));
        else
            pic = slot.exchange(std::move(pic));
        if (repaint) repaint();
        first = false;
    }
}

void spawn_decoder(util::ChannelPtr<EncodedFrame> rx, FrameSlot slot, Repaint repaint,
                   std::shared_ptr<std::atomic<bool>> need_keyframe) {
    std::thread(run_decoder, std::move(rx), std::move(slot), std::move(repaint), std::move(need_keyframe)).detach();
}

bool codec_from_env() {
    const char* v = std::getenv("QLM_CODEC");
    if (!v) return true;
    const std::string_view s(v);
    return !(s == "jpeg" || s == "mjpeg");
}

} // namespace codec
