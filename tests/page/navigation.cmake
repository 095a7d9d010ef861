# The window's navigation guard: a web app in a frame of the page (a loopback
# stand-in on the Ask app's address) tries to take the top frame or open
# windows; the web apps' own views keep to their origins, with the page's
# result post in flight (the substitute coordinator holds it).
quiltane_page_test(navigation_page_tests navigation_test.cpp)
target_link_libraries(navigation_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
