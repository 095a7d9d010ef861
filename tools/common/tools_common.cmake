# Shared build pieces of the two loopback test servers. Included from each
# tool's CMakeLists.txt; the guard makes the second include a no-op.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED GLOBAL)

# Debian builds cpp-httplib as a shared library; its pkg-config file carries
# the feature macros that must match that build.
pkg_check_modules(QUILTANE_TOOLS_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

add_library(quiltane_tools_common INTERFACE)
target_include_directories(quiltane_tools_common INTERFACE
  "${CMAKE_CURRENT_LIST_DIR}/..")
target_link_libraries(quiltane_tools_common INTERFACE
  PkgConfig::QUILTANE_TOOLS_HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
