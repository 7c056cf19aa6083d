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
