# test_assets: the fixture folder, packed by the real packer into a table of
# its own that takes the place of the interface's table in this program.
set(_fixture "${dir}/fixture")
set(_fixture_out "${CMAKE_CURRENT_BINARY_DIR}/assets_fixture")
file(GLOB_RECURSE _fixture_files CONFIGURE_DEPENDS "${_fixture}/*")
add_custom_command(
  OUTPUT "${_fixture_out}/asset_table.cpp" "${_fixture_out}/assets_blob.S" "${_fixture_out}/assets.bin"
  COMMAND station-asset-packer "${_fixture}" "${_fixture_out}"
  DEPENDS station-asset-packer ${_fixture_files}
  COMMENT "Packing the asset test fixture")
set_source_files_properties("${_fixture_out}/assets_blob.S" PROPERTIES OBJECT_DEPENDS "${_fixture_out}/assets.bin")
target_sources(test_assets PRIVATE "${CMAKE_SOURCE_DIR}/src/assets/packed_table.cpp"
  "${_fixture_out}/asset_table.cpp" "${_fixture_out}/assets_blob.S")
target_compile_definitions(test_assets PRIVATE ASSET_FIXTURE_DIR="${_fixture}")
gtest_discover_tests(test_assets DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# test_assets_dist: the program's own table against the folder it was packed
# from (the built interface, or the placeholder page before it exists).
if(EXISTS "${STATION_UI_DIST}/index.html")
  set(_packed_input "${STATION_UI_DIST}")
  set(_packed_ui 1)
else()
  set(_packed_input "${CMAKE_SOURCE_DIR}/src/assets/placeholder")
  set(_packed_ui 0)
endif()
add_executable(test_assets_dist "${dir}/dist/packed_interface_test.cpp")
target_include_directories(test_assets_dist PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_definitions(test_assets_dist PRIVATE PACKED_INPUT_DIR="${_packed_input}" PACKED_UI=${_packed_ui})
target_link_libraries(test_assets_dist PRIVATE station_assets GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(test_assets_dist DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The packer run as a program on folders the tests make.
add_dependencies(test_assets station-asset-packer)
target_compile_definitions(test_assets PRIVATE ASSET_PACKER="$<TARGET_FILE:station-asset-packer>")
