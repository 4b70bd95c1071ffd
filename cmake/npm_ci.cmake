# cmake -DDIR=<folder> -DNPM=<npm> -P npm_ci.cmake: a clean `npm ci` in <folder>, unless its
# node_modules already holds what this script installed there from the same package-lock.json.
# The page's build and the page's tests both need the folder's packages: the second one to come
# finds them in place instead of installing them all again.
if(NOT DIR OR NOT NPM)
  message(FATAL_ERROR "npm_ci.cmake needs -DDIR=<folder> and -DNPM=<npm>")
endif()
set(_stamp "${DIR}/node_modules/.ostrel-npm-ci")
file(SHA256 "${DIR}/package-lock.json" _lock)
if(EXISTS "${_stamp}")
  file(READ "${_stamp}" _installed)
  if(_installed STREQUAL _lock)
    return()
  endif()
endif()
# The stamp goes first, so an install that fails halfway is redone next time.
file(REMOVE "${_stamp}")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${_rc})")
endif()
file(WRITE "${_stamp}" "${_lock}")
