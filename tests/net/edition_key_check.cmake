# Configures the production edition into scratch folders and checks which
# update publisher keys it accepts.
#   cmake -DSOURCE=<tree> -DSCRATCH=<folder> -P edition_key_check.cmake
function(configure_production folder key out_result out_log)
  file(REMOVE_RECURSE ${folder})
  set(args -S ${SOURCE} -B ${folder} -G Ninja -DHVL_EDITION=production -DHVL_BUILD_TESTS=OFF)
  if(key)
    list(APPEND args -DHVL_UPDATE_PUBLISHER_KEY=${key})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

set(failures "")

# By default updates are not configured: 32 zero bytes.
configure_production(${SCRATCH}/default "" result log)
if(NOT result EQUAL 0)
  string(APPEND failures "default configuration failed:\n${log}\n")
else()
  file(READ ${SCRATCH}/default/generated/edition_constants.h constants)
  string(REPEAT "0" 64 zeros)
  if(NOT constants MATCHES "updatePublisherKey = \"${zeros}\"")
    string(APPEND failures "the default publisher key is not 64 zeros\n")
  endif()
endif()

# Published test keys and the development publisher are refused, in either case; any other key is taken.
foreach(case
    "refused:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
    "refused:3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C"
    "refused:dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292"
    "refused:a4d0c8848af27817a55a83782ff358abec8f32e156d6599f6bc5f345267d6ac0"
    "accepted:8f0e4b3c2a1d9e7f6b5a4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f")
  string(REPLACE ":" ";" parts ${case})
  list(GET parts 0 expected)
  list(GET parts 1 key)
  configure_production(${SCRATCH}/${expected}-${key} ${key} result log)
  if(expected STREQUAL "refused")
    if(result EQUAL 0 OR NOT log MATCHES "published test key")
      string(APPEND failures "test key ${key} was not refused (result ${result})\n")
    endif()
  elseif(NOT result EQUAL 0)
    string(APPEND failures "key ${key} was refused:\n${log}\n")
  endif()
  file(REMOVE_RECURSE ${SCRATCH}/${expected}-${key})
endforeach()
file(REMOVE_RECURSE ${SCRATCH}/default)

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
