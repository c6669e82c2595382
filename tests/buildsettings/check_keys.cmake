cmake_minimum_required(VERSION 3.25)
# Runs the configure-time key checks on the values given with -D (see CMakeLists.txt).
include(${KV_ROOT}/cmake/freshness_keys.cmake)
kv_check_freshness_keys()
