# The page checked by axe-core in the real web view, on each view. axe-core
# is installed into a11y/node_modules by scripts/setup (npm ci, at the version
# a11y/package-lock.json pins); the test reads it from there.
quiltane_page_test(a11y_page_tests a11y_test.cpp)
target_compile_definitions(a11y_page_tests PRIVATE
  QUILTANE_AXE_JS="${CMAKE_CURRENT_SOURCE_DIR}/a11y/node_modules/axe-core/axe.min.js")
