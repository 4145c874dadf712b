# Warning and sanitizer flags shared by every corvane target.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra)

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CORVANE_SANITIZE})
  if(CORVANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(CORVANE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's headers use std::atomic_thread_fence, which g++ 12 warns about under
    # -fsanitize=thread (-Wtsan) in every file that includes them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# g++ 12 at -O3 reports a false -Wrestrict on std::string concatenation inside libstdc++
# (GCC bug 105329); the warning says nothing about corvane's code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvane_warnings INTERFACE -Wno-restrict)
endif()
