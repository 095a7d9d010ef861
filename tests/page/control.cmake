# The control entry the native side calls for the command line and the tray,
# and the state the page pushes to it (app_state), against a substitute
# coordinator and a stub model server, as in the worker tests.
quiltane_page_test(control_page_tests control_test.cpp)
target_link_libraries(control_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
