# The page's static layout, texts and looks, and the Activity log, checked in
# the real web view at the window's configured and minimum sizes.
quiltane_page_test(layout_page_tests layout_test.cpp)
quiltane_page_test(log_page_tests log_test.cpp)
