# The test trees build the project's libraries as shared libraries: each test and benchmark program
# then links them instead of carrying its own copy of their code and debug information.
if(VESK_SHARED_LIBS)
  set(VESK_LIBRARY_TYPE SHARED)
else()
  set(VESK_LIBRARY_TYPE STATIC)
endif()

# One library target per source folder; every .cpp in the folder belongs to it.
function(vesk_library name dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  add_library(${name} ${VESK_LIBRARY_TYPE} ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
endfunction()

# One test program per test folder, linked with the library it tests and the shared fixtures.
function(vesk_test_folder name dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARGN} vesk_test_support GTest::gtest GTest::gmock)
  # Each test carries its program's name as a label, so a run can pick whole programs (-L).
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS ${name})
endfunction()
