# Names and places the plug-in's hosts and installs agree on, kept together.

# The LV2 plug-ins are this URI with "#stereo" and "#mono"; their UI with "#ui".
set(KALDRO_LV2_URI "https://kaldro.io/lv2/monitor" CACHE STRING "Base URI of the LV2 plug-ins")
set(KALDRO_LV2_BUNDLE "kaldro-monitor.lv2")
# Where the build puts the LV2 bundle: tests point LV2_PATH at its parent.
set(KALDRO_LV2_BUILD_DIR "${CMAKE_BINARY_DIR}/lv2/${KALDRO_LV2_BUNDLE}")

# The companion's application bundle, which the plug-in launches: the companion's executable and,
# in installs, the LV2 bundle live inside it (the plug-in finds the application three levels up).
set(KALDRO_APP_BUNDLE "kaldro-monitor.app")
set(KALDRO_APP_IDENTIFIER "${KALDRO_IDENTIFIER_PREFIX}.monitor.companion")
set(KALDRO_APP_EXECUTABLE "Contents/MacOS/kaldro-companion")
set(KALDRO_APP_PLUGINS "Contents/PlugIns")
# In the build tree: tests launch it from here. The LV2 bundle in build/lv2 stays outside it, so
# hosts under test never launch a companion unless a test asks for one.
set(KALDRO_APP_BUILD_DIR "${CMAKE_BINARY_DIR}/${KALDRO_APP_BUNDLE}")

# The demo's loop, made at build time.
set(KALDRO_DEMO_LOOP "${CMAKE_BINARY_DIR}/demo/kaldro-demo-loop.wav")
