# Tests in a throwaway machine with systemd as PID 1 (tests/support/container.hpp). One container at a
# time: each boots a whole system, and a test that lost its machine to a busy neighbour proves nothing.
# Their bound sits above the container's own life (300 s by default) and its halt.
set(QLM_CONTAINER_TIMEOUT 400)

qlm_test(container
  SOURCES tests/e2e/container_test.cpp
  DEPS qlm_test_container
  LABELS container
  LOCKS container
  TIMEOUT ${QLM_CONTAINER_TIMEOUT})

# The service modes under a real systemd and logind, with the rendezvous server and a viewer inside.
qlm_test(service_systemd
  SOURCES tests/e2e/service_systemd_test.cpp
  DEPS qlm_test_container qlm_test_x11
  LABELS container
  LOCKS container
  TIMEOUT ${QLM_CONTAINER_TIMEOUT})
