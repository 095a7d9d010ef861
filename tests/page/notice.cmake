# News on the desktop when earning stops: the page's notices through the real
# `notify` and `withdraw_notice` commands to a stand-in notification daemon on
# the session bus, and UPower's and logind's stand-ins on a private system bus
# (a pause that is no news; the computer let sleep through an outage).
quiltane_page_test(notice_page_tests notice_test.cpp)
target_link_libraries(notice_page_tests PRIVATE quiltane_coordinator quiltane_stub_model quiltane_dbus_fakes)
# The states the loop emits through an outage, kept for the Node tests of core/notices.js.
target_compile_definitions(notice_page_tests PRIVATE QUILTANE_TESTS_DIR="${PROJECT_SOURCE_DIR}/tests")
