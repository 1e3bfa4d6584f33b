# Reads the deployment settings, or makes a demo deployment under the build folder when none is
# given, and builds the `vo_deployment` library that hands them to the code.
#
# The demo deployment is made once per build folder by our key tool (tools/keytool), which is
# built at configure time: fresh minisign key pairs for manifests and updates, a fresh 32-byte pack
# secret and a 20-character salt label. Nothing of it is printed or committed.

include(${PROJECT_SOURCE_DIR}/deploy/defaults.cmake)

set(VO_DEPLOYMENT "" CACHE FILEPATH "deployment settings file; empty makes a demo deployment")

function(vo_build_keytool out_var)
  set(tool_build ${CMAKE_BINARY_DIR}/_keytool)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}/tools/keytool -B ${tool_build} -G Ninja
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the key tool failed")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${tool_build} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the key tool failed")
  endif()
  set(${out_var} ${tool_build}/vo_keytool PARENT_SCOPE)
endfunction()

vo_build_keytool(VO_KEYTOOL)

if(VO_DEPLOYMENT STREQUAL "")
  set(demo_dir ${CMAKE_BINARY_DIR}/demo-deployment)
  if(NOT EXISTS ${demo_dir}/deployment.cmake)
    execute_process(COMMAND ${VO_KEYTOOL} demo ${demo_dir} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "making the demo deployment failed")
    endif()
  endif()
  set(deployment_file ${demo_dir}/deployment.cmake)
  set(VO_DEMO_DEPLOYMENT ON)
else()
  set(deployment_file ${VO_DEPLOYMENT})
  set(VO_DEMO_DEPLOYMENT OFF)
endif()
include(${deployment_file})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deployment_file})

foreach(var VO_WEB_DOMAIN VO_PATCH_BASE VO_BUNDLE_ID VO_MANIFEST_PUBLIC_KEY VO_UPDATE_PUBLIC_KEY
            VO_PACK_SALT_LABEL VO_PACK_SECRET_FILE)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "deployment ${deployment_file}: ${var} is not set")
  endif()
endforeach()
foreach(var VO_MANIFEST_PUBLIC_KEY VO_UPDATE_PUBLIC_KEY)
  string(LENGTH "${${var}}" len)
  if(NOT len EQUAL 152)
    message(FATAL_ERROR "deployment: ${var} must be the 152-character base64 text of a minisign public-key file")
  endif()
endforeach()
string(LENGTH "${VO_PACK_SALT_LABEL}" len)
if(NOT len EQUAL 20 OR NOT VO_PACK_SALT_LABEL MATCHES "^[ -~]+$")
  message(FATAL_ERROR "deployment: VO_PACK_SALT_LABEL must be 20 printable ASCII characters")
endif()

# The secret becomes a byte list in a generated source of the build folder, and nowhere else.
file(READ ${VO_PACK_SECRET_FILE} secret_hex HEX)
string(LENGTH "${secret_hex}" len)
if(NOT len EQUAL 64)
  message(FATAL_ERROR "deployment: VO_PACK_SECRET_FILE must hold exactly 32 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," VO_PACK_SECRET_BYTES "${secret_hex}")
unset(secret_hex)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VO_PACK_SECRET_FILE})

foreach(var VO_WEB_DOMAIN VO_PATCH_BASE VO_BUNDLE_ID VO_PACK_SALT_LABEL)
  string(REPLACE "\\" "\\\\" esc "${${var}}")
  string(REPLACE "\"" "\\\"" esc "${esc}")
  set(${var}_C "${esc}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/deploy/deployment.cpp.in
               ${CMAKE_BINARY_DIR}/generated/deployment.cpp @ONLY)
unset(VO_PACK_SECRET_BYTES)

add_library(vo_deployment STATIC ${CMAKE_BINARY_DIR}/generated/deployment.cpp)
target_include_directories(vo_deployment PUBLIC ${PROJECT_SOURCE_DIR})
