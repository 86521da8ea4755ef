# The listening page: web/ bundled by esbuild into the companion's bundle, where the companion
# serves it (Contents/Resources/web: index.html, app.js, app.css). Its node packages come from
# `npm ci` in web/ (scripts/install-deps.sh).
find_program(KALDRO_NODE node)
if(NOT KALDRO_NODE OR NOT EXISTS "${PROJECT_SOURCE_DIR}/web/node_modules/esbuild")
  message(FATAL_ERROR "The listening page needs Node.js and its packages: run scripts/install-deps.sh "
                      "(it runs `npm ci` in web/).")
endif()
set(KALDRO_WEB_BUILD_DIR "${KALDRO_APP_BUILD_DIR}/Contents/Resources/web")
file(GLOB_RECURSE KALDRO_WEB_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/web/src/*")
add_custom_command(
  OUTPUT "${KALDRO_WEB_BUILD_DIR}/index.html" "${KALDRO_WEB_BUILD_DIR}/app.js" "${KALDRO_WEB_BUILD_DIR}/app.css"
  COMMAND "${KALDRO_NODE}" "${PROJECT_SOURCE_DIR}/web/scripts/build.mjs" --out "${KALDRO_WEB_BUILD_DIR}"
  DEPENDS ${KALDRO_WEB_SOURCES} "${PROJECT_SOURCE_DIR}/web/scripts/build.mjs"
          "${PROJECT_SOURCE_DIR}/web/package-lock.json"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/web"
  COMMENT "Bundling the listening page"
  VERBATIM)
add_custom_target(kaldro-web-page ALL DEPENDS "${KALDRO_WEB_BUILD_DIR}/index.html")
