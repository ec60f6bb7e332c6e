# test_window: the real station window under X, with the shell built a
# second time for this test only, with a hook that runs checks in the page.
if(NOT STATION_BUILD_SHELL)
  set_target_properties(test_window PROPERTIES EXCLUDE_FROM_ALL TRUE)
  return()
endif()
file(GLOB _probe_shell_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/*.cpp")
list(REMOVE_ITEM _probe_shell_sources "${CMAKE_SOURCE_DIR}/src/shell/main.cpp")
add_library(station_shell_probe STATIC ${_probe_shell_sources})
target_compile_definitions(station_shell_probe PRIVATE STATION_WINDOW_PROBE=1)
target_include_directories(station_shell_probe PUBLIC "${CMAKE_SOURCE_DIR}/src" "${STATION_GENERATED}")
target_link_libraries(station_shell_probe PUBLIC station_bridge station_assets PkgConfig::WEBKIT)
add_dependencies(station_shell_probe station_shell)  # its generated icon header
target_link_libraries(test_window PRIVATE station_shell_probe)
gtest_discover_tests(test_window DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS display)
