# Image side: freestanding C++20 and A32 assembly for ARMv5TE, position independent, hidden
# visibility everywhere, no run-time library but the unsigned 32-bit divide of libgcc.
set(KORVA_TARGET ON)

# The processor baseline, for the image's objects, the boot-test programs and the image's link
# (tools/build-image reads it from image-cpu-flags.txt, with libgcc chosen by it).
set(KORVA_CPU_FLAGS -march=armv5te -marm -mfloat-abi=soft)
set(KORVA_TARGET_COMPILE_OPTIONS
  ${KORVA_CPU_FLAGS}
  -O2 -g
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
  -fpic
  -fno-short-enums -mno-unaligned-access
  -fno-stack-protector
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -fno-common -ffunction-sections -fdata-sections
  -fvisibility=hidden
  -include ${CMAKE_SOURCE_DIR}/include/korva/hidden.h
  -fstack-usage
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
)

add_library(korva_target_flags INTERFACE)
target_compile_options(korva_target_flags INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:${KORVA_TARGET_COMPILE_OPTIONS}>
  $<$<COMPILE_LANGUAGE:ASM>:${KORVA_CPU_FLAGS} -g -Wa,--fatal-warnings>)
target_include_directories(korva_target_flags INTERFACE ${CMAKE_SOURCE_DIR}/include)

# The device-tree library from Debian's armel package (scripts/setup fetches it). Its
# overlay code and its error-text table (a table of pointers) stay out of the link.
file(GLOB KORVA_LIBFDT_ARCHIVE "${KORVA_DEPS}/libfdt-armel/usr/lib/*/libfdt.a")
if(NOT KORVA_LIBFDT_ARCHIVE)
  message(FATAL_ERROR "libfdt for armel not found under ${KORVA_DEPS}: run scripts/setup")
endif()
set(KORVA_LIBFDT_INCLUDE "${KORVA_DEPS}/libfdt-armel/usr/include")
set(KORVA_LIBFDT_MEMBERS fdt.o fdt_addresses.o fdt_check.o fdt_empty_tree.o fdt_ro.o fdt_rw.o
    fdt_sw.o fdt_wip.o)
set(KORVA_LIBFDT_DIR "${CMAKE_BINARY_DIR}/libfdt")
file(MAKE_DIRECTORY ${KORVA_LIBFDT_DIR})
set(KORVA_LIBFDT_OBJECTS)
foreach(m IN LISTS KORVA_LIBFDT_MEMBERS)
  list(APPEND KORVA_LIBFDT_OBJECTS "${KORVA_LIBFDT_DIR}/${m}")
endforeach()
add_custom_command(
  OUTPUT ${KORVA_LIBFDT_OBJECTS}
  COMMAND ${CMAKE_AR} x ${KORVA_LIBFDT_ARCHIVE} ${KORVA_LIBFDT_MEMBERS}
  WORKING_DIRECTORY ${KORVA_LIBFDT_DIR}
  DEPENDS ${KORVA_LIBFDT_ARCHIVE}
  COMMENT "Extracting the device-tree library's objects")
add_custom_target(korva_libfdt_objects DEPENDS ${KORVA_LIBFDT_OBJECTS})
