# The three views, the two embedded web apps and the network pill, with
# loopback stand-ins for the coordinator, the web apps and the model server.
quiltane_page_test(views_page_tests views_test.cpp)
target_link_libraries(views_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
