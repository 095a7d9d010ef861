# The web apps' views cannot reach this machine or its network: a stand-in
# app tries loopback ports and a private address of the test's namespace
# (tests/isolated --address puts it on the namespace's loopback interface).
set(quiltane_test_private_address 10.77.0.1)
quiltane_page_test(app_network_page_tests app_network_test.cpp ISOLATED_ARGS "--address=${quiltane_test_private_address}")
target_compile_definitions(app_network_page_tests PRIVATE
  QUILTANE_TEST_PRIVATE_ADDRESS="${quiltane_test_private_address}")
