# Warnings for every target of the project; sanitizers for the whole build when asked for.
add_compile_options(-Wall -Wextra -Wformat=2 -Wshadow -Wpointer-arith -Wcast-align -Wundef)
if(OTA_WERROR)
  add_compile_options(-Werror)
endif()

if(OTA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis is unreliable under sanitizer instrumentation (false reports inside
  # libstdc++'s <regex>); the native flavour keeps this warning as an error.
  add_compile_options(-Wno-maybe-uninitialized)
elseif(OTA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_options(-Wno-maybe-uninitialized)
elseif(NOT OTA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OTA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The fuzz flavour (fuzz/): clang, ASan+UBSan and libFuzzer's coverage for every target.
if(OTA_FUZZ)
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OTA_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT OTA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "OTA_FUZZ brings its own sanitizers: leave OTA_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
