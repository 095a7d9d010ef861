# Our page stays ours: its Content-Security-Policy in the web view, and the
# app scheme's display isolation against remote documents.
quiltane_page_test(isolation_page_tests content_policy_test.cpp display_isolation_test.cpp)
