# vo_embed_folder(<target> FOLDER <dir> FUNCTION <ns::name>)
#
# Makes the static library <target> that holds every file of <dir> (recursively; names beginning
# with "." are left out) as a brotli-compressed asset table, returned by the function <ns::name>()
# declared in the generated header "embedded/<target>.h". The files are compressed at build time
# by vo_embed and again whenever one of them changes; a file added or removed is picked up at the
# next configure (CONFIGURE_DEPENDS).
function(vo_embed_folder target)
  cmake_parse_arguments(E "" "FOLDER;FUNCTION" "" ${ARGN})
  if(NOT E_FOLDER OR NOT E_FUNCTION)
    message(FATAL_ERROR "vo_embed_folder(${target}): FOLDER and FUNCTION are required")
  endif()
  get_filename_component(folder ${E_FOLDER} ABSOLUTE)
  file(GLOB_RECURSE all LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*)
  set(files)
  set(deps)
  foreach(f IN LISTS all)
    if(NOT f MATCHES "(^|/)\\.")
      list(APPEND files ${f})
      list(APPEND deps ${folder}/${f})
    endif()
  endforeach()
  list(SORT files)
  set(include_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_include)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  set(out_h ${include_dir}/embedded/${target}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${include_dir}/embedded
    COMMAND vo_embed ${out_cpp} ${out_h} ${E_FUNCTION} ${folder} ${files}
    DEPENDS vo_embed ${deps}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp})
  target_include_directories(${target} PUBLIC ${include_dir})
  target_link_libraries(${target} PUBLIC vo_shell_core)
endfunction()
