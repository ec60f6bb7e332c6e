target_link_libraries(test_devhost PRIVATE station_devhost)
# Holds a host process in its exit, for the tests of what reaches it there.
add_library(hold_at_exit MODULE "${CMAKE_CURRENT_SOURCE_DIR}/support/hold_at_exit.c")
add_dependencies(test_devhost hold_at_exit station-devhost)
target_compile_definitions(test_devhost PRIVATE HOLD_AT_EXIT_LIBRARY="$<TARGET_FILE:hold_at_exit>")
gtest_discover_tests(test_devhost DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
