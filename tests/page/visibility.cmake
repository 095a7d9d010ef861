# The page while its window is hidden or minimised: the worker goes on, the
# page draws nothing, and it is current again when the window comes back.
quiltane_page_test(visibility_page_tests visibility_test.cpp)
target_link_libraries(visibility_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
