# News on the desktop when earning stops: the page's notices through the real
# `notify` command to a stand-in notification daemon on the session bus, and
# UPower's stand-in on a private system bus for a pause that is no news.
quiltane_page_test(notice_page_tests notice_test.cpp)
target_link_libraries(notice_page_tests PRIVATE quiltane_coordinator quiltane_stub_model quiltane_dbus_fakes)
