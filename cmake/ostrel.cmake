# Shared helpers for module targets.

function(ostrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Compiles a target's sources in batches of a few per translation unit: most of a source's compile
# time goes to the same Asio, JSON and logging headers and the templates it instantiates from them,
# which a batch parses and optimizes once. Small batches keep a rebuild after one edit short.
set(OSTREL_UNITY_BATCH 4 CACHE STRING "Sources per unity batch (0 or 1 compiles each on its own)")
function(ostrel_unity target)
  if(OSTREL_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH})
    # A batch includes its sources, so GCC takes their anonymous-namespace types for a header's and
    # warns of every coroutine frame or lambda that holds one.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Sources that compile on their own, outside the unity batches: Beast's users, each about half a
# minute alone, so that a rebuild after an edit of one of them stays within a minute.
function(ostrel_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# ostrel_module(<name> SOURCES ... DEPS ...): a static library `ostrel_<name>` with `src/` on its
# include path.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ostrel_${name} STATIC ${M_SOURCES})
  target_include_directories(ostrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ostrel_${name} PUBLIC ${M_DEPS})
  ostrel_warnings(ostrel_${name})
  ostrel_unity(ostrel_${name})
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULES ostrel_${name})
endfunction()

# The transcription service's fixed port 8765 as a CTest resource: a test that may bind it on the
# way, and goes on without it when another has it, takes one slot; a test that needs the port
# itself takes them all, so it runs beside every other test but those.
set(OSTREL_SERVICE_PORT_SLOTS 64)
# How many browser test files run at once, each with its own headless Chromium drawing in software.
# The suite is CPU-bound while they run: six at a time took no less time than four, and each page
# waited longer on its time limits.
set(OSTREL_BROWSER_SLOTS 4)
# Writes the resources that CTest shares out into the build folder and names the file for the
# top-level CTestTestfile, from which plain `ctest` reads it. A macro: the setting must land in the
# top-level directory's scope.
macro(ostrel_write_ctest_resources)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/ctest-resources.json" CONTENT
       "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"service_port\": [{\"id\": \"8765\", \"slots\": ${OSTREL_SERVICE_PORT_SLOTS}}], \"browser\": [{\"id\": \"chromium\", \"slots\": ${OSTREL_BROWSER_SLOTS}}]}]}\n")
  set(CTEST_RESOURCE_SPEC_FILE "${CMAKE_BINARY_DIR}/ctest-resources.json")
endmacro()
function(ostrel_service_port_groups use out)
  if(use STREQUAL "shared")
    set(${out} "service_port:1" PARENT_SCOPE)
  elseif(use STREQUAL "exclusive")
    set(${out} "service_port:${OSTREL_SERVICE_PORT_SLOTS}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "SERVICE_PORT is shared or exclusive, not '${use}'")
  endif()
endfunction()

# ostrel_test(<name> SOURCES ... DEPS ... LABELS <suite> [SERIAL] [SERVICE_PORT shared|exclusive]
# [PROPERTIES ...]): a GoogleTest executable registered with CTest. The suite is `unit` (one module,
# in process, with fakes, files and loopback servers) or `integration` (several modules together, or
# a real sound server, keyring, speech engine or program). SERIAL marks tests that share other
# process-wide resources; SERVICE_PORT says how they use the service's port (above); PROPERTIES are
# further CTest properties of every test it holds.
function(ostrel_test name)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;SERVICE_PORT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "ostrel_test(${name}) needs LABELS unit or integration")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  ostrel_warnings(${name})
  ostrel_unity(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_SERVICE_PORT)
    ostrel_service_port_groups(${T_SERVICE_PORT} _groups)
    list(APPEND props RESOURCE_GROUPS "${_groups}")
  endif()
  list(APPEND props LABELS "${T_LABELS}")
  list(APPEND props ${T_PROPERTIES})
  # The program lists its tests when CTest reads the tests (again only after it was relinked),
  # not as a step of its build: a library change relinks most test programs, and running each of
  # them during the build made a one-file rebuild wait for all of them.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# ostrel_build_settings(<header> <VAR>...): writes `#define VAR "value"` for each variable, taken
# from the build's environment when set there (and kept in the cache for later configures),
# empty otherwise. The header lands in the build folder and is never committed.
function(ostrel_build_settings header)
  set(_text "// Generated at configure time from the build's environment.\n#pragma once\n\n")
  foreach(_v ${ARGN})
    if(DEFINED ENV{${_v}})
      set(${_v} "$ENV{${_v}}" CACHE STRING "" FORCE)
    else()
      set(${_v} "" CACHE STRING "")
    endif()
    string(REPLACE "\\" "\\\\" _esc "${${_v}}")
    string(REPLACE "\"" "\\\"" _esc "${_esc}")
    string(APPEND _text "#define ${_v} \"${_esc}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT "${_text}")
endfunction()

# ostrel_write_layers(<file>): one line per module library, in the order they were defined (lowest
# first): its name, its folder and the libraries it links to, tab-separated. Called once every
# module is defined; scripts/check-link-graph.py reads it.
function(ostrel_write_layers file)
  get_property(_mods GLOBAL PROPERTY OSTREL_MODULES)
  set(_text "")
  foreach(_m IN LISTS _mods)
    get_target_property(_dir ${_m} SOURCE_DIR)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_dir}")
    get_target_property(_deps ${_m} LINK_LIBRARIES)
    if(NOT _deps)
      set(_deps "")
    endif()
    string(APPEND _text "${_m}\t${_rel}\t${_deps}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${_text}")
endfunction()
