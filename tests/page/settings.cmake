# Settings persistence, capability chips and the image key in the Secret
# Service. Each program also runs in worlds without a Secret Service: there
# QUILTANE_SECRET_SERVICE=absent selects the cases written for them (the
# others skip themselves), and the default world skips those.
function(quiltane_without_secret_service name program)
  set(environment QUILTANE_SECRET_SERVICE=absent)
  if("--no-bus" IN_LIST ARGN)
    list(APPEND environment QUILTANE_SESSION_BUS=absent)
  endif()
  add_test(NAME ${name} COMMAND "${QUILTANE_ISOLATED}" ${ARGN} -- $<TARGET_FILE:${program}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS page COST 40 ENVIRONMENT "${environment}")
endfunction()

# The world without a bus also sets QUILTANE_SESSION_BUS=absent; the one with a
# bus but no Secret Service runs the cases of a stand-in service on it.
quiltane_page_test(secret_store_tests secret_store_test.cpp fake_secret_service.cpp)
quiltane_without_secret_service(secret_store_tests_no_keyring secret_store_tests --no-keyring)
quiltane_without_secret_service(secret_store_tests_no_bus secret_store_tests --no-bus)

if(TARGET quiltane_stub_model)
  quiltane_page_test(settings_page_tests settings_test.cpp)
  target_link_libraries(settings_page_tests PRIVATE quiltane_stub_model)
  quiltane_without_secret_service(settings_page_tests_no_keyring settings_page_tests --no-keyring)
endif()
