# The worker in the real page: registration, the task cycles, Start and Stop,
# the cards, against a substitute coordinator and a stub model server on the
# loopback ports the test build puts into the page. The soak runs thousands of
# tasks against a coordinator with injected faults; scripts/soak runs it longer.
quiltane_page_test(worker_page_tests worker_test.cpp)
target_link_libraries(worker_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)

quiltane_page_test(worker_soak_tests worker_soak_test.cpp)
target_link_libraries(worker_soak_tests PRIVATE quiltane_coordinator quiltane_stub_model)
# The longest test: it starts first. Its 1500 tasks may take up to 300 s
# when other tests share the machine (under the sanitizers, beside three more
# page tests, it does about 6 tasks a second); it ends at the tasks, not the time.
set_tests_properties(worker_soak_tests PROPERTIES LABELS "page;soak" COST 300 ENVIRONMENT QUILTANE_SOAK_SECONDS=300)

# The worker left alone with faults: model outages, hung requests, refused
# tokens, a coordinator down or failing, failing registrations and image
# models, refused endpoints; on a shortened schedule.
quiltane_page_test(worker_fault_page_tests worker_faults_test.cpp)
target_link_libraries(worker_fault_page_tests PRIVATE quiltane_coordinator quiltane_stub_model)
