# Capture and duplication, the frame slot, the codecs with their frame preparation and threads, the
# reorder buffer and the audio engines.
qlm_module(media
  DEPS qlm_platform PkgConfig::OPENH264 PkgConfig::TURBOJPEG Threads::Threads)
# The colour conversions must be exact single precision: no contraction of a*b+c into fused forms.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/media/codec.cpp ${CMAKE_SOURCE_DIR}/src/media/codec_prepare.cpp
             ${CMAKE_SOURCE_DIR}/src/media/codec_prepare_simd.cpp
             ${CMAKE_SOURCE_DIR}/src/media/codec_downscale.cpp
             ${CMAKE_SOURCE_DIR}/src/media/codec_encoder.cpp ${CMAKE_SOURCE_DIR}/src/media/codec_screen.cpp
             ${CMAKE_SOURCE_DIR}/src/media/codec_policy.cpp ${CMAKE_SOURCE_DIR}/src/media/scale.cpp
             ${CMAKE_SOURCE_DIR}/src/media/scale_planes.cpp
             APPEND PROPERTY COMPILE_OPTIONS -ffp-contract=off)
target_compile_definitions(qlm_media PRIVATE QLM_VERSION="${PROJECT_VERSION}")

# Each test starts an X server of its own, so it needs no desktop from the environment.
qlm_test(capture
  SOURCES tests/media/capture_test.cpp tests/media/capture_dxgi_test.cpp
  DEPS qlm_test_x11 qlm_media PkgConfig::X11
  LABELS x11)

qlm_test(codec
  SOURCES tests/media/codec_convert_test.cpp tests/media/codec_h264_test.cpp
          tests/media/codec_decoder_thread_test.cpp tests/media/codec_encoder_thread_test.cpp
          tests/media/codec_pipeline_test.cpp tests/media/codec_policy_test.cpp
  DEPS qlm_media)

qlm_test(jitter SOURCES tests/media/jitter_test.cpp DEPS qlm_media)

# Needs the PulseAudio that scripts/run-in-env starts (null sinks and the test microphone).
qlm_test(audio SOURCES tests/media/audio_pcm_test.cpp tests/media/audio_voice_test.cpp DEPS qlm_media LOCKS pulse)

# The same code with no sound server to talk to.
qlm_test(audio_noserver SOURCES tests/media/audio_noserver_test.cpp DEPS qlm_media
  ENV PULSE_SERVER=unix:/nonexistent/qlm-no-pulse)

qlm_bench(capture SOURCES bench/capture.cpp DEPS qlm_media PkgConfig::X11)
qlm_bench(frame_pipeline SOURCES bench/frame_pipeline.cpp DEPS qlm_media PkgConfig::X11)
if(TARGET bench_frame_pipeline)
  target_include_directories(bench_frame_pipeline PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
qlm_bench(vs_reference_ours SOURCES bench/vs_reference_ours.cpp DEPS qlm_media)
qlm_bench(host_loop SOURCES bench/host_loop.cpp DEPS qlm_media PkgConfig::X11)
if(TARGET bench_host_loop)
  target_include_directories(bench_host_loop PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
