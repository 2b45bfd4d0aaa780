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
# Development key: its private half lives only in the test stand-ins.
set(HVL_UPDATE_PUBLISHER_KEY "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
    CACHE STRING "Ed25519 public key of the update publisher, hex")
set(HVL_OPENAI_ORIGIN "https://api.openai.com/" CACHE STRING "OpenAI origin")
set(HVL_SYSTEM_ROOT "${_root}" CACHE PATH "Folder that stands for drive C")
set(HVL_DEVELOPMENT ${_dev})

configure_file(${CMAKE_SOURCE_DIR}/cmake/edition_constants.h.in
               ${CMAKE_BINARY_DIR}/generated/edition_constants.h @ONLY)
