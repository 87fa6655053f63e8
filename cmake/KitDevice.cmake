# Helpers for device libraries: the same sources build for the host (to run and test)
# and for the target (arm-none-eabi, Cortex-M4).
#
#   kit_device_library(<name> SOURCES <files...> [INCLUDES <dirs...>] [DEPENDS <libs...>])
#
# Device code is C++17 without exceptions, RTTI or the standard library; its public
# headers are C11-compatible. On the host, PLT_HOST_BUILD=1 routes fixed addresses
# through the simulated address space (inc/platform/plt_reg.h).
set(KIT_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(kit_device_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${KIT_ROOT}/inc ${ARG_INCLUDES})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(KIT_TARGET)
    target_compile_definitions(${name} PUBLIC PLT_TARGET_BUILD=1)
  else()
    target_compile_definitions(${name} PUBLIC PLT_HOST_BUILD=1)
  endif()
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
  if(KIT_TARGET)
    # Report text/data/bss of every object after each target build of the library.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_SIZE} -t $<TARGET_FILE:${name}>
      COMMENT "Sizes of ${name}")
  endif()
endfunction()
