# Builds every file of resources/ into target `server`: the generator
# embed_resources (tools/CMakeLists.txt) writes one gzip-compressed constant
# per file, res::<id>::Content, declared in "server/res_content.h", under the
# identifier given here.
# Included by src/server/CMakeLists.txt after it has defined `server`.
file(GLOB _res_files LIST_DIRECTORIES false CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/resources/*)
# Editor backups and hidden files are not resources.
list(FILTER _res_files EXCLUDE REGEX "(~|/\\.[^/]*)$")
list(SORT _res_files)

set(_res_dir ${CMAKE_BINARY_DIR}/generated/server)
file(MAKE_DIRECTORY ${_res_dir})
set(_res_outputs ${_res_dir}/res_content.h)
set(_res_arguments)
foreach(_res_file ${_res_files})
  # The identifier of a file, here only: its name in lower case, anything but
  # a letter or a digit as "_", "_" in front of a leading digit.
  get_filename_component(_res_id ${_res_file} NAME)
  string(TOLOWER "${_res_id}" _res_id)
  string(REGEX REPLACE "[^a-z0-9]" "_" _res_id "${_res_id}")
  if(_res_id MATCHES "^[0-9]")
    set(_res_id "_${_res_id}")
  endif()
  list(APPEND _res_outputs ${_res_dir}/res_${_res_id}.cc)
  list(APPEND _res_arguments ${_res_id} ${_res_file})
endforeach()

add_custom_command(
  OUTPUT ${_res_outputs}
  COMMAND embed_resources ${_res_dir} ${_res_arguments}
  DEPENDS embed_resources ${_res_files}
  COMMENT "Embedding the files of resources/"
  VERBATIM)
target_sources(server PRIVATE ${_res_outputs})
target_include_directories(server PUBLIC ${CMAKE_BINARY_DIR}/generated)
# Lets tests compare the built-in files with their sources.
target_compile_definitions(
  server INTERFACE PELMOR_RESOURCE_DIR="${CMAKE_SOURCE_DIR}/resources")
