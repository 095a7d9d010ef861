# The window's navigation guard: a framed web app (a loopback stand-in on the
# Ask frame's address) tries to take the top frame or open windows.
quiltane_page_test(navigation_page_tests navigation_test.cpp)
