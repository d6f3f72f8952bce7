# The shared stream connection through its transport seam, with socket
# pairs standing in for the device's stream. Included at the end of the top
# level (see modules/CMakeLists.txt).
hublane_add_gtest(stream_core_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_core_test.cpp
  LIBS hl_stream_core)
