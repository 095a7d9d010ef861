# "When to earn": starting on its own, the autostart entry, and the pauses on
# battery power and while the computer is in use, against dbusmock's UPower,
# our idle-monitor template and Xvfb. Two more worlds: a read-only autostart
# directory, and a Wayland session type with no system bus (no battery state,
# no idle time); QUILTANE_WHEN_WORLD selects the cases written for each.
quiltane_page_test(when_to_earn_page_tests when_to_earn_test.cpp)
target_link_libraries(when_to_earn_page_tests PRIVATE quiltane_coordinator quiltane_stub_model quiltane_dbus_fakes)

add_test(NAME when_to_earn_page_tests_read_only_autostart
  COMMAND "${QUILTANE_ISOLATED}" --read-only-autostart -- $<TARGET_FILE:when_to_earn_page_tests>)
set_tests_properties(when_to_earn_page_tests_read_only_autostart PROPERTIES
  TIMEOUT 300 LABELS page ENVIRONMENT QUILTANE_WHEN_WORLD=read-only-autostart)

add_test(NAME when_to_earn_page_tests_no_sources
  COMMAND "${QUILTANE_ISOLATED}" -- $<TARGET_FILE:when_to_earn_page_tests>)
set_tests_properties(when_to_earn_page_tests_no_sources PROPERTIES
  TIMEOUT 300 LABELS page ENVIRONMENT "QUILTANE_WHEN_WORLD=no-sources;XDG_SESSION_TYPE=wayland")
