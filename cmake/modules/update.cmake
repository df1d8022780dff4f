# The update's check, pipeline and launch seams live in foundation; this is their test: recording seams,
# the relaunch script run by sh, and HTTPS to a loopback server with a test root. The GUI's check
# thread is driven through the same seams.
qlm_test(update
  SOURCES tests/foundation/update_test.cpp
  DEPS qlm_test_net qlm_gui qlm_foundation Boost::headers OpenSSL::SSL OpenSSL::Crypto
  # Downloads are measured by the resident memory they take: a small quarantine keeps freed chunks
  # from counting.
  ENV ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1)
if(TARGET test_update)
  # One test reads the application's version marker.
  add_dependencies(test_update quillmaren)
endif()

# The update installed for real on a throwaway machine (tests/support/container.hpp): the program in a
# seat0 session, polkit, pkexec and dpkg, and our HTTPS server as the web host.
qlm_test(update_install
  SOURCES tests/e2e/update_install_test.cpp
  DEPS qlm_test_container qlm_foundation
  LABELS container
  LOCKS container
  TIMEOUT ${QLM_CONTAINER_TIMEOUT})
