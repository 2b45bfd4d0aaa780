# Edition constants are fixed at configure time and compiled in.
set(HVL_EDITION "development" CACHE STRING "development or production")
set_property(CACHE HVL_EDITION PROPERTY STRINGS development production)

if(HVL_EDITION STREQUAL "production")
  set(_domain "hortavel.app")
  set(_root "/")
  set(_dev 0)
else()
  set(_domain "hvl.test")
  set(_root "${CMAKE_BINARY_DIR}/system-root")
  set(_dev 1)
endif()

set(HVL_DOMAIN "${_domain}" CACHE STRING "Domain of the edition's NAS hosts")
set(HVL_AUTH_HOST "auth.${HVL_DOMAIN}" CACHE STRING "Authentication host")
set(HVL_SYNC_HOST "sync.${HVL_DOMAIN}" CACHE STRING "Sync host")
set(HVL_SOURCE_SHA256 "5d8c2a3f7e1b9c4d6a0f2e8b7c3d1a5f9e4b2c6d8a0f1e3b5c7d9a2f4e6b8c0d"
    CACHE STRING "Expected SHA-256 of the sync service's source")
# Ed25519 public key of the update publisher, 64 hex digits. 32 zero bytes
# mean that updates are not configured, the production default until a
# release key is supplied with -DHVL_UPDATE_PUBLISHER_KEY=<hex>.
if(HVL_EDITION STREQUAL "production")
  set(_publisher_key "0000000000000000000000000000000000000000000000000000000000000000")
else()
  # The development publisher: its private half lives only in the update
  # stand-in (tests/peers), which signs the releases the tests serve.
  set(_publisher_key "a4d0c8848af27817a55a83782ff358abec8f32e156d6599f6bc5f345267d6ac0")
endif()
set(HVL_UPDATE_PUBLISHER_KEY "${_publisher_key}" CACHE STRING "Ed25519 public key of the update publisher, hex")
# Build folders made before the development publisher existed still cache the
# RFC 8032 key, which no stand-in can sign for.
if(NOT HVL_EDITION STREQUAL "production" AND HVL_UPDATE_PUBLISHER_KEY STREQUAL
   "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
  set(HVL_UPDATE_PUBLISHER_KEY "${_publisher_key}" CACHE STRING "Ed25519 public key of the update publisher, hex" FORCE)
endif()
if(HVL_EDITION STREQUAL "production")
  # Keys whose private halves anyone holds (the RFC 8032 test vectors and the
  # development publisher of tests/peers): a release build that trusted one
  # would install anyone's update.
  set(_published_test_keys
      a4d0c8848af27817a55a83782ff358abec8f32e156d6599f6bc5f345267d6ac0
      d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
      3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c
      fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025
      278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e
      ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf
      dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292)
  string(TOLOWER "${HVL_UPDATE_PUBLISHER_KEY}" _configured_key)
  string(STRIP "${_configured_key}" _configured_key)
  if(_configured_key IN_LIST _published_test_keys)
    message(FATAL_ERROR "HVL_UPDATE_PUBLISHER_KEY is a published test key; the production edition needs the "
                        "release publisher's key, or 64 zeros for a build without updates.")
  endif()
endif()
# The development edition never reaches the paid service: its API host lies
# under the test domain and is routed to the Responses stand-in.
if(HVL_EDITION STREQUAL "production")
  set(_openai_origin "https://api.openai.com/")
else()
  set(_openai_origin "https://openai.${HVL_DOMAIN}/")
endif()
set(HVL_OPENAI_ORIGIN "${_openai_origin}" CACHE STRING "OpenAI origin")
# The origin follows the edition unless it was set by hand: a cache made for
# the other edition, or before the stand-in existed, holds an automatic value.
if(HVL_OPENAI_ORIGIN STREQUAL "${_HVL_OPENAI_ORIGIN_AUTO}" OR HVL_OPENAI_ORIGIN STREQUAL "https://api.openai.com/")
  set(HVL_OPENAI_ORIGIN "${_openai_origin}" CACHE STRING "OpenAI origin" FORCE)
endif()
set(_HVL_OPENAI_ORIGIN_AUTO "${_openai_origin}" CACHE INTERNAL "")
# Hosts of the photo sources: the real public ones, or test hosts that the
# development routing sends to the stand-ins.
macro(_photo_host var default_production default_development)
  if(HVL_EDITION STREQUAL "production")
    set(${var} "${default_production}" CACHE STRING "Photo source host")
  else()
    set(${var} "${default_development}" CACHE STRING "Photo source host")
  endif()
endmacro()
_photo_host(HVL_PHOTO_TOOLBOX_HOST plants.ces.ncsu.edu plants.ces.ncsu.test)
_photo_host(HVL_PHOTO_NCSU_DOMAIN ncsu.edu ncsu.test)
_photo_host(HVL_PHOTO_COMMONS_HOST commons.wikimedia.org commons.wikimedia.test)
_photo_host(HVL_PHOTO_COMMONS_UPLOAD_HOST upload.wikimedia.org upload.wikimedia.test)
_photo_host(HVL_PHOTO_INAT_API_HOST api.inaturalist.org api.inaturalist.test)
_photo_host(HVL_PHOTO_INAT_WEB_HOST www.inaturalist.org www.inaturalist.test)
_photo_host(HVL_PHOTO_INAT_STATIC_HOST static.inaturalist.org static.inaturalist.test)
_photo_host(HVL_PHOTO_INAT_OPEN_DATA_HOST inaturalist-open-data.s3.amazonaws.com open-data.inaturalist.test)
set(HVL_SYSTEM_ROOT "${_root}" CACHE PATH "Folder that stands for drive C")
set(HVL_DEVELOPMENT ${_dev})

# Size and SHA-256 of the outside update helpers, fixed when they are built.
# Unset (0 and empty) means no trusted helpers: the handoff refuses to start.
set(HVL_UPDATE_HANDOFF_SIZE "0" CACHE STRING "Byte size of the update handoff executable")
set(HVL_UPDATE_HANDOFF_SHA256 "" CACHE STRING "SHA-256 of the update handoff executable, hex")
set(HVL_UPDATE_SUPERVISOR_SIZE "0" CACHE STRING "Byte size of the update supervisor executable")
set(HVL_UPDATE_SUPERVISOR_SHA256 "" CACHE STRING "SHA-256 of the update supervisor executable, hex")
configure_file(${CMAKE_SOURCE_DIR}/cmake/update_helpers.h.in ${CMAKE_BINARY_DIR}/generated/update_helpers.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/edition_constants.h.in
               ${CMAKE_BINARY_DIR}/generated/edition_constants.h @ONLY)
