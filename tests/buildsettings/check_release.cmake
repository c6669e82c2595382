cmake_minimum_required(VERSION 3.25)
# Runs the configure-time placeholder guard on the values given with -D (see
# CMakeLists.txt) and prints the build kind it chose.
include(${KV_ROOT}/cmake/freshness_keys.cmake)
include(${KV_ROOT}/cmake/release_guards.cmake)
kv_check_release_placeholders("${KV_WINDOWS}")
message(STATUS "build kind: ${KV_BUILD_KIND}")
