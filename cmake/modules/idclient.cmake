# PC information, the system-information record, and the ID-service client with the `id` command.
qlm_module(pcinfo
  SOURCES src/pcinfo.cpp src/feedback.cpp
  DEPS qlm_foundation nlohmann_json::nlohmann_json)

qlm_module(idclient
  SOURCES src/idclient.cpp
  DEPS qlm_pcinfo qlm_foundation CURL::libcurl Boost::headers)

qlm_test(idclient
  SOURCES tests/idclient/pcinfo_test.cpp tests/idclient/idclient_test.cpp tests/idclient/fake_http.cpp
          tests/idclient/service_test.cpp
  DEPS qlm_idclient qlm_test_rendezvous Boost::headers)
if(TARGET test_idclient)
  # The end-to-end cases run the application's `id` command.
  add_dependencies(test_idclient quillmaren)
endif()
