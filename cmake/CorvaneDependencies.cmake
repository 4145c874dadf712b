# Every dependency comes from Debian packages; nothing is vendored.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# libbacktrace, the back end of Boost.Stacktrace, is the static library that comes inside
# gcc's own directory. g++ finds it there; clang++ finds the library but not its headers, so
# the two headers are copied into the build tree (gcc's whole include directory would shadow
# clang's own intrinsics headers).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE CORVANE_BACKTRACE_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(corvane_gcc_dir "${CORVANE_BACKTRACE_LIBRARY}" DIRECTORY)
foreach(header backtrace.h backtrace-supported.h)
  if(NOT EXISTS "${corvane_gcc_dir}/include/${header}")
    message(FATAL_ERROR "libbacktrace's ${header} not found beside ${CORVANE_BACKTRACE_LIBRARY}")
  endif()
  configure_file("${corvane_gcc_dir}/include/${header}" "${CMAKE_BINARY_DIR}/backtrace-include/${header}" COPYONLY)
endforeach()
add_library(corvane_backtrace INTERFACE)
target_include_directories(corvane_backtrace SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/backtrace-include")
target_link_libraries(corvane_backtrace INTERFACE "${CORVANE_BACKTRACE_LIBRARY}" ${CMAKE_DL_LIBS})
