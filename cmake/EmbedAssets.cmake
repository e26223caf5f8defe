# nvs_embed_assets(<target> DIR <folder> NAMESPACE <ns> FUNCTION <name>)
# Builds a static library <target> whose generated source holds every file of <folder>, Brotli-compressed,
# reachable through `const nvs::shell::AssetTable& <ns>::<name>()`. A missing folder gives an empty table.
if(NOT TARGET nvs_embed_assets_tool)
  add_executable(nvs_embed_assets_tool ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
  target_compile_options(nvs_embed_assets_tool PRIVATE ${NVS_WARNINGS})
  target_link_libraries(nvs_embed_assets_tool PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
endif()

function(nvs_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;NAMESPACE;FUNCTION" "" ${ARGN})
  # Globbed even when the folder is missing, so that a folder created later is picked up by the next build.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_DIR}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/assets/${target}.cpp)
  # Rewritten only when the list changes: a removed file regenerates the table too.
  set(list_file ${CMAKE_BINARY_DIR}/generated/assets/${target}.files)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${files}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND nvs_embed_assets_tool ${out} ${ARG_NAMESPACE} ${ARG_FUNCTION} ${ARG_DIR}
    DEPENDS nvs_embed_assets_tool ${list_file} ${files}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
