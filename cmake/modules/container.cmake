# Tests in a throwaway machine with systemd as PID 1 (tests/support/container.hpp). One container at a
# time: each boots a whole system of our sanitized programs, and two at once only slow each other down.
# Measured on a busy machine: 8 to 40 s each, 1 to 1.5 minutes for all, alike on 8 cores and pinned to
# 2. The bound sits above the container's own life (300 s by default) and its halt.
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
