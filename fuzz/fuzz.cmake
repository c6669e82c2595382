# What every fuzz project under fuzz/ shares; each includes this right after its
# project(). Refuses compilers other than clang (libFuzzer), sets KV_ROOT and
# KV_FUZZ_SANITIZE, and gives:
#   kv_fuzz_lib([SETTINGS] PACKAGES pkg... LIBS target...)  kv_fuzz_lib, the portable
#       sources of src/<pkg> picked as the main build picks them (no win32_ files);
#       SETTINGS for packages that read the settings header: a test build's is
#       generated, whose freshness keys are only well-formed (the targets verify with
#       key pairs of their own, if at all)
#   kv_fuzz_targets([INCLUDES dir...])  one executable per fuzz_*.cpp of the project
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang with libFuzzer (-DCMAKE_CXX_COMPILER=clang++)")
endif()
get_filename_component(KV_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

find_package(Threads REQUIRED)

set(KV_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

function(kv_fuzz_lib)
  cmake_parse_arguments(F "SETTINGS" "" "PACKAGES;LIBS" ${ARGN})
  set(lib_srcs "")
  foreach(pkg ${F_PACKAGES})
    file(GLOB_RECURSE pkg_srcs CONFIGURE_DEPENDS ${KV_ROOT}/src/${pkg}/*.cpp)
    list(FILTER pkg_srcs EXCLUDE REGEX "/win32(_|/)")
    list(APPEND lib_srcs ${pkg_srcs})
  endforeach()
  add_library(kv_fuzz_lib STATIC ${lib_srcs})
  target_include_directories(kv_fuzz_lib PUBLIC ${KV_ROOT}/src)
  target_compile_options(kv_fuzz_lib PUBLIC ${KV_FUZZ_SANITIZE} -fsanitize=fuzzer-no-link -g -O1)
  target_link_libraries(kv_fuzz_lib PUBLIC ${F_LIBS} Threads::Threads)
  if(F_SETTINGS)
    set(KV_FRESHNESS_KEY_PRIMARY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
    set(KV_FRESHNESS_KEY_NEXT "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
    set(KV_FRESHNESS_DOMAIN_TAG "kestrova/freshness1")
    set(KV_TARGET_VERSION "10.0.64")
    set(KV_PRODUCT_VERSION "10.0.64")
    configure_file(${KV_ROOT}/cmake/settings.h.in ${CMAKE_BINARY_DIR}/generated/kestrova/settings.h @ONLY)
    target_include_directories(kv_fuzz_lib PUBLIC ${CMAKE_BINARY_DIR}/generated)
  endif()
endfunction()

function(kv_fuzz_targets)
  cmake_parse_arguments(F "" "" "INCLUDES" ${ARGN})
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  foreach(src ${targets})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE kv_fuzz_lib)
    if(F_INCLUDES)
      target_include_directories(${name} PRIVATE ${F_INCLUDES})
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${KV_FUZZ_SANITIZE})
  endforeach()
endfunction()
