# The colour conversions must be exact single precision: no contraction of a*b+c into fused forms.
qlm_module(codec
  SOURCES src/codec.cpp src/codec_prepare.cpp src/codec_encoder.cpp src/codec_screen.cpp
  DEPS qlm_capture qlm_capture_dxgi PkgConfig::OPENH264 PkgConfig::TURBOJPEG Threads::Threads)
target_compile_options(qlm_codec PRIVATE -ffp-contract=off)
target_compile_definitions(qlm_codec PRIVATE QLM_VERSION="${PROJECT_VERSION}")

qlm_test(codec
  SOURCES tests/codec/convert_test.cpp tests/codec/h264_test.cpp tests/codec/decoder_thread_test.cpp
          tests/codec/encoder_thread_test.cpp tests/codec/pipeline_test.cpp
  DEPS qlm_codec)

qlm_bench(frame_pipeline SOURCES bench/frame_pipeline.cpp DEPS qlm_codec PkgConfig::X11)
target_include_directories(bench_frame_pipeline PRIVATE ${CMAKE_SOURCE_DIR}/tests)
qlm_bench(vs_reference_ours SOURCES bench/vs_reference_ours.cpp DEPS qlm_codec)
