# News on the desktop when earning stops: the page's notices through the real
# `notify` command to a stand-in notification daemon on the session bus, and
# UPower's stand-in on a private system bus for a pause that is no news.
quiltane_page_test(notice_page_tests notice_test.cpp)
target_link_libraries(notice_page_tests PRIVATE quiltane_coordinator quiltane_stub_model quiltane_dbus_fakes)
# The states the loop emits through an outage, kept for the Node tests of core/notices.js.
target_compile_definitions(notice_page_tests PRIVATE QUILTANE_TESTS_DIR="${PROJECT_SOURCE_DIR}/tests")
