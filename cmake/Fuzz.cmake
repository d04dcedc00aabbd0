# libFuzzer targets, one per fuzz/*_fuzzer.cc. Needs clang; the library gets coverage
# instrumentation so the fuzzer can steer into it.
option(SIGHTCHECK_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(SIGHTCHECK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SIGHTCHECK_FUZZ needs clang++ (CMAKE_CXX_COMPILER)")
  endif()
  set(sightcheck_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  target_compile_options(sightcheck_lib PRIVATE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(sightcheck_lib INTERFACE -fsanitize=address,undefined)
  file(GLOB sightcheck_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzzer.cc)
  foreach(source ${sightcheck_fuzz_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${sightcheck_fuzz_flags})
    target_link_options(${name} PRIVATE ${sightcheck_fuzz_flags})
    target_link_libraries(${name} PRIVATE sightcheck_lib sightcheck_warnings)
  endforeach()
endif()
