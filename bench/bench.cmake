# What every benchmark project shares: the program's build (with the tests' peers) beneath it, and
# qn_add_bench(name SOURCES ... LIBS ... [INCLUDES ...]) for a benchmark that links the program's libraries
# that it measures and exports its window calls to the development player module, as the program does.
# Included once however many benchmark projects one build holds (bench/CMakeLists.txt holds them all);
# the program's build is in <build>/qn and every benchmark program in <build>.
include_guard(GLOBAL)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
set(QN_BUILD_TESTS ON CACHE BOOL "" FORCE) # the benchmarks use the tests' peers
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_BINARY_DIR}/qn EXCLUDE_FROM_ALL)

function(qn_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${B_SOURCES} $<TARGET_OBJECTS:qn_exports>)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_include_directories(${name} PRIVATE ${B_INCLUDES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} qn_test_support)
  add_dependencies(${name} QuorPlayer64)
endfunction()
