# Names and places the plug-in's hosts and installs agree on, kept together.

# The LV2 plug-ins are this URI with "#stereo" and "#mono"; their UI with "#ui".
set(KALDRO_LV2_URI "https://kaldro.io/lv2/monitor" CACHE STRING "Base URI of the LV2 plug-ins")
set(KALDRO_LV2_BUNDLE "kaldro-monitor.lv2")
# Where the build puts the LV2 bundle: tests point LV2_PATH at its parent.
set(KALDRO_LV2_BUILD_DIR "${CMAKE_BINARY_DIR}/lv2/${KALDRO_LV2_BUNDLE}")
