# Warnings every target of the project builds with.
add_library(kaldro_warnings INTERFACE)
target_compile_options(kaldro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough)
if(KALDRO_WERROR)
  target_compile_options(kaldro_warnings INTERFACE -Werror)
endif()
