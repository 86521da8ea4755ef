# Applies KALDRO_SANITIZE to every target in the tree.
if(KALDRO_SANITIZE)
  string(REPLACE ";" "," _kaldro_sanitizers "${KALDRO_SANITIZE}")
  add_compile_options(-fsanitize=${_kaldro_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kaldro_sanitizers})
  add_compile_definitions(KALDRO_SANITIZED=1)
endif()

# TSan does not model standalone fences, and gcc says so for each one. The fenced sequence
# counters here guard only atomics and the ring's sample copies (Platform/foundation/ValidatedRace.h).
if("thread" IN_LIST KALDRO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()
