# The guards around every web view: WebKit's sandbox, downloads refused,
# permissions denied, the context menu cut to editing (guard_test.cpp, with a
# second view on the page's context: guest_view.cpp).
quiltane_page_test(guard_page_tests guard_test.cpp guest_view.cpp)

# Where bubblewrap cannot run: the program leaves WebKit's sandbox off, says
# so, and works. without_bwrap puts a failing bubblewrap in place of
# /usr/bin/bwrap in a mount namespace of the test's own.
add_executable(sandbox_off_page_tests sandbox_off_test.cpp)
target_link_libraries(sandbox_off_page_tests PRIVATE quiltane_page_harness)
add_test(NAME sandbox_off_page_tests
  COMMAND "${QUILTANE_ISOLATED}" -- "${CMAKE_CURRENT_SOURCE_DIR}/without_bwrap"
          "${CMAKE_CURRENT_SOURCE_DIR}/refusing_bwrap" $<TARGET_FILE:sandbox_off_page_tests>)
set_tests_properties(sandbox_off_page_tests PROPERTIES TIMEOUT 300 LABELS page COST 10)

# The probe asks bubblewrap for the namespaces WebKit asks for: with_recording_bwrap
# puts a bubblewrap that writes down its arguments ahead of the real one, and
# a real web view's web processes start through it.
add_executable(webkit_bwrap_page_tests webkit_bwrap_test.cpp)
target_link_libraries(webkit_bwrap_page_tests PRIVATE quiltane_page_harness)
add_test(NAME webkit_bwrap_page_tests
  COMMAND "${QUILTANE_ISOLATED}" -- "${CMAKE_CURRENT_SOURCE_DIR}/with_recording_bwrap"
          $<TARGET_FILE:webkit_bwrap_page_tests>)
set_tests_properties(webkit_bwrap_page_tests PROPERTIES TIMEOUT 300 LABELS page COST 10)
