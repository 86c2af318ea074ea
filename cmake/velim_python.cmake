# Finds CPython 3.13: $VELIM_PYTHON, then python3.13 on PATH, then pyenv's
# installed 3.13 versions. Sets VELIM_PYTHON_EXECUTABLE (cached, read by the
# ./velim front door), VELIM_PYTHON_EXT_SUFFIX and the interface target
# velim_python_headers for the extension module.

set(_velim_searched "")
set(_velim_python "")

function(_velim_try_python candidate result_var)
  set(${result_var} "" PARENT_SCOPE)
  if(NOT candidate OR NOT EXISTS "${candidate}")
    return()
  endif()
  execute_process(
    COMMAND "${candidate}" -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE _version OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _version STREQUAL "3.13")
    set(${result_var} "${candidate}" PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED ENV{VELIM_PYTHON} AND NOT "$ENV{VELIM_PYTHON}" STREQUAL "")
  list(APPEND _velim_searched "\$VELIM_PYTHON=$ENV{VELIM_PYTHON}")
  _velim_try_python("$ENV{VELIM_PYTHON}" _velim_python)
  if(NOT _velim_python)
    message(FATAL_ERROR "VELIM_PYTHON is set to '$ENV{VELIM_PYTHON}', which is not a Python 3.13 interpreter")
  endif()
endif()

if(NOT _velim_python)
  list(APPEND _velim_searched "python3.13 on PATH")
  find_program(_velim_path_python NAMES python3.13 NO_CACHE NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH)
  _velim_try_python("${_velim_path_python}" _velim_python)
endif()

if(NOT _velim_python)
  set(_pyenv_roots "")
  if(DEFINED ENV{PYENV_ROOT})
    list(APPEND _pyenv_roots "$ENV{PYENV_ROOT}")
  endif()
  find_program(_velim_pyenv NAMES pyenv NO_CACHE)
  if(_velim_pyenv)
    execute_process(COMMAND "${_velim_pyenv}" root OUTPUT_VARIABLE _root OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_root)
      list(APPEND _pyenv_roots "${_root}")
    endif()
  endif()
  if(DEFINED ENV{HOME})
    list(APPEND _pyenv_roots "$ENV{HOME}/.pyenv")
  endif()
  list(REMOVE_DUPLICATES _pyenv_roots)
  foreach(_root IN LISTS _pyenv_roots)
    list(APPEND _velim_searched "${_root}/versions/3.13*/bin/python3.13")
    file(GLOB _candidates "${_root}/versions/3.13*/bin/python3.13")
    list(SORT _candidates COMPARE NATURAL ORDER DESCENDING)
    foreach(_candidate IN LISTS _candidates)
      _velim_try_python("${_candidate}" _velim_python)
      if(_velim_python)
        break()
      endif()
    endforeach()
    if(_velim_python)
      break()
    endif()
  endforeach()
endif()

if(NOT _velim_python)
  list(JOIN _velim_searched "; " _searched_text)
  message(FATAL_ERROR "Python 3.13 not found. Searched: ${_searched_text}. "
    "Install CPython 3.13 or set VELIM_PYTHON to its python3.13 executable.")
endif()

set(VELIM_PYTHON_EXECUTABLE "${_velim_python}" CACHE FILEPATH "Python 3.13 used to build and test the engine" FORCE)

execute_process(
  COMMAND "${VELIM_PYTHON_EXECUTABLE}" -c
    "import sysconfig as s; print(s.get_paths()['include']); print(s.get_config_var('EXT_SUFFIX')); print(s.get_config_var('LIBDIR')); print(s.get_config_var('LDLIBRARY') or '')"
  OUTPUT_VARIABLE _info OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _info "${_info}")
list(GET _info 0 VELIM_PYTHON_INCLUDE_DIR)
list(GET _info 1 VELIM_PYTHON_EXT_SUFFIX)
list(GET _info 2 VELIM_PYTHON_LIBDIR)
list(GET _info 3 VELIM_PYTHON_LDLIBRARY)
message(STATUS "Python 3.13: ${VELIM_PYTHON_EXECUTABLE} (${VELIM_PYTHON_EXT_SUFFIX})")

# Headers only: an extension module takes the interpreter's symbols from the
# process that loads it.
add_library(velim_python_headers INTERFACE)
target_include_directories(velim_python_headers SYSTEM INTERFACE "${VELIM_PYTHON_INCLUDE_DIR}")

# For programs that embed the interpreter (benchmarks, C++ tests of the
# bindings): headers plus libpython.
add_library(velim_python_embed INTERFACE)
target_link_libraries(velim_python_embed INTERFACE velim_python_headers "${VELIM_PYTHON_LIBDIR}/${VELIM_PYTHON_LDLIBRARY}")
set_property(TARGET velim_python_embed APPEND PROPERTY INTERFACE_LINK_OPTIONS "-Wl,-rpath,${VELIM_PYTHON_LIBDIR}")
