# The rate lines, the day's chart and its stored history, and the status
# line's reason when no task comes: time driven through the page's clock,
# and the real worker loop against loopback stand-ins.
quiltane_page_test(stats_page_tests stats_test.cpp)
target_link_libraries(stats_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
