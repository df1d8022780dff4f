# The service modes: the host-launcher unit and supervisor, the Ctrl+Alt+Del relay and the input helper.
# Their code lives in platform/ (systemd, logind, the socket, the keys) and app/ (the service bodies).

qlm_test(service_unit SOURCES tests/platform/service_unit_test.cpp DEPS qlm_platform)

qlm_test(service_launcher SOURCES tests/app/service_launcher_test.cpp DEPS qlm_app)
if(TARGET test_service_launcher)
  # The dispatcher tests run the application itself.
  add_dependencies(test_service_launcher quillmaren)
  target_compile_definitions(test_service_launcher PRIVATE QLM_APP="$<TARGET_FILE:quillmaren>")
endif()

qlm_test(service_sas
  SOURCES tests/app/service_sas_test.cpp
  DEPS qlm_test_x11 qlm_app PkgConfig::X11
  LABELS x11)
if(TARGET test_service_sas)
  add_dependencies(test_service_sas qlm_x_receiver quillmaren)
  target_compile_definitions(test_service_sas PRIVATE
    QLM_X_RECEIVER="$<TARGET_FILE:qlm_x_receiver>" QLM_APP="$<TARGET_FILE:quillmaren>")
endif()

qlm_test(service_input
  SOURCES tests/app/service_input_test.cpp
  DEPS qlm_test_x11 qlm_app PkgConfig::X11
  LABELS x11)
