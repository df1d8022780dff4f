qlm_module(audio
  SOURCES src/audio.cpp src/loopback.cpp src/platform/pulse.cpp
  DEPS PkgConfig::PULSE Threads::Threads)

# Needs the PulseAudio that scripts/run-in-env starts (null sinks and the test microphone).
qlm_test(audio SOURCES tests/audio/pcm_test.cpp tests/audio/voice_test.cpp DEPS qlm_audio LOCKS pulse)

# The same code with no sound server to talk to.
qlm_test(audio_noserver SOURCES tests/audio/noserver_test.cpp DEPS qlm_audio
  ENV PULSE_SERVER=unix:/nonexistent/qlm-no-pulse)
