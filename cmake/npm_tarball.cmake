# ostrel_npm_tarball(<package@version> <tarball name> <sha512 hex> <folder> <changed var>): makes sure
# `<folder>/<tarball name>` is the registry's tarball of the package. A cached tarball that matches
# the hash is kept; otherwise it is fetched with `npm pack` (which runs no install scripts) and
# checked against the hash. <changed var> is set to TRUE when the tarball was fetched, so the caller
# unpacks it afresh.
function(ostrel_npm_tarball package tarball_name sha512 folder changed_var)
  set(_tarball "${folder}/${tarball_name}")
  set(_ok FALSE)
  if(EXISTS "${_tarball}")
    file(SHA512 "${_tarball}" _h)
    if(_h STREQUAL sha512)
      set(_ok TRUE)
    endif()
  endif()
  set(${changed_var} FALSE PARENT_SCOPE)
  if(_ok)
    return()
  endif()
  find_program(NPM_PROGRAM npm REQUIRED)
  file(MAKE_DIRECTORY "${folder}")
  file(REMOVE "${_tarball}")
  message(STATUS "Fetching ${package} with npm pack")
  execute_process(
    COMMAND "${NPM_PROGRAM}" pack "${package}" --ignore-scripts --silent --pack-destination "${folder}"
    WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm pack ${package} failed (${_rc})")
  endif()
  set(_h "")
  if(EXISTS "${_tarball}")
    file(SHA512 "${_tarball}" _h)
  endif()
  if(NOT _h STREQUAL sha512)
    file(REMOVE "${_tarball}")
    message(FATAL_ERROR "${tarball_name} does not match its integrity hash")
  endif()
  set(${changed_var} TRUE PARENT_SCOPE)
endfunction()

# ostrel_npm_extract(<tarball> <member> <folder>): unpacks one member (file or folder) of a package
# tarball into <folder>; stops the configure when <folder>/<member> is not there afterwards.
function(ostrel_npm_extract tarball member folder)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar xzf "${tarball}" "${member}"
    WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${folder}/${member}")
    message(FATAL_ERROR "Unpacking ${member} from ${tarball} failed")
  endif()
endfunction()
