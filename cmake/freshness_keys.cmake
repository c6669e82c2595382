# Configure-time checks of the freshness trust settings. The program decodes its two
# public keys once at start and stops when one does not decode to 32 bytes; a key that
# only a strict decoder refuses (padding, or base64 bits past the 32nd byte that are not
# zero) would otherwise be noticed only on a user's machine. The rules here are the
# decoder's: standard alphabet, 43 characters and one "=", and a last character whose
# two low bits are zero.
#
#   kv_check_freshness_keys()   # after the KV_FRESHNESS_* cache entries are set

# The public halves of the key pair in tests/freshness/testdata, whose secret halves are
# in the repository: anyone can sign with them.
set(KV_TEST_FRESHNESS_KEYS "JtON2fl36JxX+Z173+ihYJJO99TS8+/+o5b6YI9kqhI=" "IywUx+1Ay6MinlLxVci5bBvWgujvPjeOewSvlkEnaoE=")

function(kv_check_freshness_keys)
  string(LENGTH "${KV_FRESHNESS_DOMAIN_TAG}" tag_len)
  if(NOT tag_len EQUAL 19)
    message(FATAL_ERROR "KV_FRESHNESS_DOMAIN_TAG must be exactly 19 characters")
  endif()
  foreach(key KV_FRESHNESS_KEY_PRIMARY KV_FRESHNESS_KEY_NEXT)
    set(value "${${key}}")
    string(LENGTH "${value}" len)
    if(NOT len EQUAL 44 OR NOT value MATCHES "^[A-Za-z0-9+/]+=$")
      message(FATAL_ERROR "${key} must be a 32-byte Ed25519 public key in base64 (44 characters ending in one '=')")
    endif()
    # 32 bytes fill 42 characters and 4 bits of the 43rd: its 2 low bits must be zero.
    if(NOT value MATCHES "[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "${key} is not canonical base64: bits past the 32nd byte are set, and the program's decoder refuses it")
    endif()
  endforeach()
  # A release build must not trust keys whose secret halves are public. A Windows build's
  # placeholder guard (cmake/release_guards.cmake) names them with every other placeholder.
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT WIN32 AND NOT KV_ALLOW_TEST_FRESHNESS_KEYS AND NOT KV_DEMO_BUILD)
    foreach(key KV_FRESHNESS_KEY_PRIMARY KV_FRESHNESS_KEY_NEXT)
      if("${${key}}" IN_LIST KV_TEST_FRESHNESS_KEYS)
        message(FATAL_ERROR "${key} is a test key (its secret half is in tests/freshness/testdata): a Release build "
                            "needs the real keys, or -DKV_DEMO_BUILD=ON for a test or demo build")
      endif()
    endforeach()
  endif()
endfunction()
