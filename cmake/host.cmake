# Host side: 32-bit (-m32) so the code's 32-bit addresses hold, with ASan and UBSan.
set(KORVA_TARGET OFF)

set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -m32")
set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -m32")
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -m32")
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

set(KORVA_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The system's own code built for the host (the code under test): KORVA_HOST selects the host
# seams; the code keeps the image's rules (no exceptions, no RTTI) while tests use the full
# language.
add_library(korva_host_flags INTERFACE)
target_compile_definitions(korva_host_flags INTERFACE KORVA_HOST)
target_include_directories(korva_host_flags INTERFACE ${CMAKE_SOURCE_DIR}/include)
target_link_options(korva_host_flags INTERFACE ${KORVA_SANITIZE})

function(korva_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC korva_host_flags)
  target_compile_options(${name} PRIVATE ${KORVA_SANITIZE} -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# GoogleTest, built from Debian's sources for -m32.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
enable_testing()

# The device-tree library for the host tests, from Debian's i386 package.
file(GLOB KORVA_HOST_LIBFDT_ARCHIVE "${KORVA_DEPS}/libfdt-i386/usr/lib/*/libfdt.a")
if(NOT KORVA_HOST_LIBFDT_ARCHIVE)
  message(FATAL_ERROR "libfdt for i386 not found under ${KORVA_DEPS}: run scripts/setup")
endif()
add_library(korva_host_libfdt STATIC IMPORTED)
set_target_properties(korva_host_libfdt PROPERTIES
  IMPORTED_LOCATION "${KORVA_HOST_LIBFDT_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${KORVA_DEPS}/libfdt-i386/usr/include")

set(KORVA_ARM_DIR "${CMAKE_SOURCE_DIR}/build/arm" CACHE PATH "the image side's build tree")

# Test binaries: GoogleTest with the sanitizers, each test case its own entry of the runner.
function(korva_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KORVA_SANITIZE})
  target_link_options(${name} PRIVATE ${KORVA_SANITIZE})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS host)
endfunction()
