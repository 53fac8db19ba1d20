# SPDX-FileCopyrightText: 2026 the nandprep developers
# SPDX-License-Identifier: MIT
# nandprep embedded in a cross build (a firmware project's): its programs run on the build
# host, so they are never built with the firmware's compiler. They are NANDPREP_EXECUTABLE
# and NANDPREP_INFO_EXECUTABLE when given, an installed host copy, or else built here by an
# ExternalProject of this source tree configured for the host: no toolchain file, and none
# of the compiler or flags the environment may name for the target.
# Either way they are nandprep::nandprep and nandprep::nandprep_info, as in every build.
set(NANDPREP_HOST_CXX_COMPILER "" CACHE FILEPATH
  "The host's C++ compiler that builds nandprep in a cross build; empty: CMake's choice for this machine")
if(NANDPREP_INSTALL)
  message(WARNING "NANDPREP_INSTALL is ON, but nandprep's programs here are the build host's "
    "(NANDPREP_EXECUTABLE, or built for the host in a cross build): they are not installed with the project")
endif()

# A program that cannot run here (built for the target, or missing) fails the configure.
function(nandprep_import_host_program target file)
  # Without arguments both answer with their usage line and status 10.
  execute_process(COMMAND "${file}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status STREQUAL "10")
    message(FATAL_ERROR "'${file}' does not run on this machine as nandprep's programs do (${status}): "
      "NANDPREP_EXECUTABLE and NANDPREP_INFO_EXECUTABLE must name copies built for the build host")
  endif()
  add_executable(nandprep::${target} IMPORTED GLOBAL)
  set_target_properties(nandprep::${target} PROPERTIES IMPORTED_LOCATION "${file}")
endfunction()

if(CMAKE_HOST_WIN32)
  set(host_suffix .exe)
endif()
if(NANDPREP_EXECUTABLE)
  # Empty by default, so that it follows NANDPREP_EXECUTABLE wherever that moves.
  set(NANDPREP_INFO_EXECUTABLE "" CACHE FILEPATH
    "nandprep-info for the build host; empty: the one beside NANDPREP_EXECUTABLE")
  set(info_program "${NANDPREP_INFO_EXECUTABLE}")
  if(NOT info_program)
    get_filename_component(nandprep_folder "${NANDPREP_EXECUTABLE}" DIRECTORY)
    set(info_program "${nandprep_folder}/nandprep-info${host_suffix}")
  endif()
  nandprep_import_host_program(nandprep "${NANDPREP_EXECUTABLE}")
  nandprep_import_host_program(nandprep_info "${info_program}")
  return()
endif()

include(ExternalProject)
set(host_build ${PROJECT_BINARY_DIR}/host)
set(host_programs ${host_build}/bin)
set(host_compiler "")
if(NANDPREP_HOST_CXX_COMPILER)
  set(host_compiler -DCMAKE_CXX_COMPILER=${NANDPREP_HOST_CXX_COMPILER})
endif()
# Under make, $(MAKE) shares the outer make's jobs. A ninja started by another never sees
# that one's -j: cmake --build takes its count from CMAKE_BUILD_PARALLEL_LEVEL in the
# environment instead. Without its tests nandprep's "all" is the two programs.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(host_build_command $(MAKE))
else()
  set(host_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --config Release)
endif()
ExternalProject_Add(nandprep_host
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  PREFIX ${host_build}/prefix
  BINARY_DIR ${host_build}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_TOOLCHAIN_FILE --unset=CC --unset=CXX
    --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
    ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> -G ${CMAKE_GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=Release ${host_compiler}
    -DBUILD_TESTING=OFF -DNANDPREP_INSTALL=OFF
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${host_programs}
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=${host_programs}
  BUILD_COMMAND ${host_build_command}
  BUILD_BYPRODUCTS ${host_programs}/nandprep${host_suffix} ${host_programs}/nandprep-info${host_suffix}
  INSTALL_COMMAND "")
# Any change of nandprep's sources builds it again, and only that; a new file comes with a
# change of CMakeLists.txt. A changed content with an older date configures the host build
# again, which then finds its own sums changed.
ExternalProject_Add_StepDependencies(nandprep_host build ${nandprep_sources})
ExternalProject_Add_StepDependencies(nandprep_host configure "${nandprep_sources_sums}")
set(host_targets nandprep nandprep_info)
set(host_files nandprep nandprep-info)
foreach(target program IN ZIP_LISTS host_targets host_files)
  add_executable(nandprep::${target} IMPORTED GLOBAL)
  set_target_properties(nandprep::${target} PROPERTIES
    IMPORTED_LOCATION ${host_programs}/${program}${host_suffix} NANDPREP_BUILT_BY nandprep_host)
  add_dependencies(nandprep::${target} nandprep_host)
endforeach()
