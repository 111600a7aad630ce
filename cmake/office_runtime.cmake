# Places the freshly linked worker in the runtime package and describes it in runtime.json; run
# after every link, so that the recorded digest is always that of the binary beside it.
file(READ "${SOURCE_DIR}/cpp/core/version.hpp" _version_header)
string(REGEX MATCH "kVersion = \"([^\"]+)\"" _ "${_version_header}")
set(_version "${CMAKE_MATCH_1}")
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD OUTPUT_VARIABLE _commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git)
if(NOT _git EQUAL 0)
  set(_commit "")
endif()
execute_process(COMMAND uname -m OUTPUT_VARIABLE _machine OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_machine STREQUAL "x86_64")
  set(_machine "x64")
elseif(_machine STREQUAL "aarch64")
  set(_machine "arm64")
endif()
file(MAKE_DIRECTORY "${RUNTIME_DIR}/bin")
set(_target "${RUNTIME_DIR}/bin/varnu-office")
file(COPY_FILE "${BINARY}" "${_target}.tmp")
file(CHMOD "${_target}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(RENAME "${_target}.tmp" "${_target}")
file(SHA256 "${_target}" _digest)
file(WRITE "${RUNTIME_DIR}/runtime.json.tmp"
"{\n  \"worker_version\": \"${_version}\",\n  \"protocol_major\": 1,\n  \"protocol_minor\": 0,\n  \"rid\": \"linux-${_machine}\",\n  \"build_commit\": \"${_commit}\",\n  \"openxml_sdk_version\": \"\",\n  \"sha256\": \"${_digest}\"\n}\n")
file(RENAME "${RUNTIME_DIR}/runtime.json.tmp" "${RUNTIME_DIR}/runtime.json")
