# Model detection and the task runner in the real page, against the stub
# model server on the page's default endpoint (each program has a network
# namespace of its own, so the fixed port is private to it).
quiltane_page_test(models_detect_page_tests models_detect_test.cpp)
target_link_libraries(models_detect_page_tests PRIVATE quiltane_stub_model)
quiltane_page_test(models_task_page_tests models_task_test.cpp)
target_link_libraries(models_task_page_tests PRIVATE quiltane_stub_model)
# Finding a model server on the usual loopback ports of local model servers.
quiltane_page_test(models_scan_page_tests models_scan_test.cpp)
target_link_libraries(models_scan_page_tests PRIVATE quiltane_stub_model)
