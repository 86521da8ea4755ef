# Applies KALDRO_SANITIZE to every target in the tree.
if(KALDRO_SANITIZE)
  string(REPLACE ";" "," _kaldro_sanitizers "${KALDRO_SANITIZE}")
  add_compile_options(-fsanitize=${_kaldro_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kaldro_sanitizers})
  add_compile_definitions(KALDRO_SANITIZED=1)
endif()
