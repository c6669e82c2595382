# Configure-time guards of a Windows Release build: the settings whose defaults are
# placeholders (made-up identifiers of the older generations, mirror hosts that never
# resolve, the demo payload, the test freshness keys whose secret halves are public)
# are refused, each named, unless the build says it is a demo with -DKV_DEMO_BUILD=ON;
# its version record and setup log then say so. Also sets KV_BUILD_KIND, the words the
# version record and the setup log use for what was built.
#
#   kv_check_release_placeholders(${WIN32})   # after every setting it reads is set

# The defaults of the top CMakeLists.txt that stand in for real values.
set(KV_PLACEHOLDER_KV_LEGACY_MSI_PRODUCT_CODE "{33B9FA9C-19E2-4DFE-882B-E92B27297C1A}")
set(KV_PLACEHOLDER_KV_LEGACY_CLI_APP_ID "{0E23C56D-141C-4F26-8937-7F37344FC32C}")

function(kv_check_release_placeholders windows)
  if(KV_TRUST_WINE_USER)
    set(kind "Wine test build")
  elseif(KV_DEMO_BUILD)
    set(kind "demo build")
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(kind "release build")
  else()
    set(kind "development build")
  endif()
  set(KV_BUILD_KIND "${kind}" PARENT_SCOPE)
  if(NOT windows OR NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR KV_DEMO_BUILD)
    return()
  endif()
  set(refused "")
  foreach(v KV_LEGACY_MSI_PRODUCT_CODE KV_LEGACY_CLI_APP_ID)
    string(TOUPPER "${${v}}" value)
    if("${value}" STREQUAL "${KV_PLACEHOLDER_${v}}")
      list(APPEND refused "${v} is the made-up placeholder ${${v}}")
    endif()
  endforeach()
  foreach(v KV_NETFX_SHORTLINK_HOST KV_NETFX_DIRECT_HOST KV_NETFX_MIRROR_A_HOST KV_NETFX_MIRROR_B_HOST)
    if("${${v}}" MATCHES "\\.invalid(:[0-9]+)?$")
      list(APPEND refused "${v} is ${${v}}, a host that never resolves")
    endif()
  endforeach()
  if("${KV_PAYLOAD_CONTAINER}" STREQUAL "")
    list(APPEND refused "KV_PAYLOAD_CONTAINER is empty: the demo payload would be embedded")
  endif()
  foreach(v KV_FRESHNESS_KEY_PRIMARY KV_FRESHNESS_KEY_NEXT)
    if("${${v}}" IN_LIST KV_TEST_FRESHNESS_KEYS)
      list(APPEND refused "${v} is a test key whose secret half is in tests/freshness/testdata")
    endif()
  endforeach()
  if(KV_TRUST_WINE_USER)
    list(APPEND refused "KV_TRUST_WINE_USER is ON: the Wine test build trusts a made-up account")
  endif()
  if(refused)
    list(JOIN refused "\n  " lines)
    message(FATAL_ERROR "A Release build of Setup cannot ship placeholders:\n  ${lines}\n"
                        "Pass the real values, or -DKV_DEMO_BUILD=ON for a test or demo build (its version "
                        "record then says \"demo build\" and scripts/sign refuses it without --test-cert).")
  endif()
endfunction()
