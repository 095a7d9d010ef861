# The window's navigation guard: a web app in a frame of the page (a loopback
# stand-in on the Ask app's address) tries to take the top frame or open
# windows; the web apps' own views keep to their origins, with the page's
# result post in flight (the substitute coordinator holds it).
# Another origin than the apps' is served on a public (documentation) address
# that tests/isolated puts on the namespace's loopback interface.
set(quiltane_test_public_address 198.51.100.7)
quiltane_page_test(navigation_page_tests navigation_test.cpp ISOLATED_ARGS "--address=${quiltane_test_public_address}")
target_link_libraries(navigation_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
target_compile_definitions(navigation_page_tests PRIVATE QUILTANE_TEST_PUBLIC_ADDRESS="${quiltane_test_public_address}")
