# quillmere_bake_textures(): pictures baked into DDS or KTX2 files as part
# of a build, by Quillmere::bake (the installed quillmere-bake, or the one
# built beside this file in Quillmere's own tree).
#
#   quillmere_bake_textures(TARGET <name> OUTPUT_DIR <dir> SOURCES <files...>
#     [BASE_DIR <dir>] [FORMAT bc1|bc3|bc4|bc5|rgba8|...] [CONTAINER dds|ktx2]
#     [SRGB|LINEAR] [NORMAL] [PREMULTIPLY] [NO_MIPMAPS] [FLIP]
#     [OPTIONS <more options>] [JOB_POOL <pool>])
#
# One command per source, each writing OUTPUT_DIR/<the source's path under
# BASE_DIR, its ending replaced by .dds or .ktx2>, so that equal names in
# two folders stay apart; BASE_DIR is the current source folder unless
# given. The target <name> is built by default and depends on every output.
# A command reads its source and nothing else, and depends on the tool
# itself, so a new tool bakes everything again. Each runs the tool with
# --threads 1 (unless OPTIONS give --threads): the build's own parallelism
# (ninja -jN, JOB_POOL) decides how many bake at once.
#
# Every command's inputs and outputs are exact, so a launcher that caches or
# runs commands elsewhere needs nothing more, e.g.
#   set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM "buildcache")
include_guard(GLOBAL)

function(quillmere_bake_textures)
  cmake_parse_arguments(PARSE_ARGV 0 BAKE "SRGB;LINEAR;NORMAL;PREMULTIPLY;NO_MIPMAPS;FLIP"
    "TARGET;OUTPUT_DIR;BASE_DIR;FORMAT;CONTAINER;JOB_POOL" "SOURCES;OPTIONS")
  if(BAKE_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quillmere_bake_textures: unknown arguments ${BAKE_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required TARGET OUTPUT_DIR SOURCES)
    if(NOT BAKE_${required})
      message(FATAL_ERROR "quillmere_bake_textures: ${required} is needed")
    endif()
  endforeach()
  if(NOT TARGET Quillmere::bake)
    message(FATAL_ERROR "quillmere_bake_textures: no Quillmere::bake (Quillmere was built "
                        "without its tools, QUILLMERE_BUILD_TOOLS=OFF)")
  endif()
  if(BAKE_SRGB AND BAKE_LINEAR)
    message(FATAL_ERROR "quillmere_bake_textures: SRGB and LINEAR together")
  endif()
  set(container dds)
  if(BAKE_CONTAINER)
    string(TOLOWER "${BAKE_CONTAINER}" container)
    if(NOT container MATCHES "^(dds|ktx2)$")
      message(FATAL_ERROR "quillmere_bake_textures: CONTAINER ${BAKE_CONTAINER}: dds or ktx2")
    endif()
  endif()
  set(base "${CMAKE_CURRENT_SOURCE_DIR}")
  if(BAKE_BASE_DIR)
    get_filename_component(base "${BAKE_BASE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  get_filename_component(out_dir "${BAKE_OUTPUT_DIR}" ABSOLUTE BASE_DIR
    "${CMAKE_CURRENT_BINARY_DIR}")

  set(options)
  if(BAKE_FORMAT)
    list(APPEND options --format ${BAKE_FORMAT})
  endif()
  foreach(flag SRGB LINEAR NORMAL PREMULTIPLY NO_MIPMAPS FLIP)
    if(BAKE_${flag})
      string(TOLOWER "--${flag}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND options ${option})
    endif()
  endforeach()
  set(threads --threads 1)
  foreach(option IN LISTS BAKE_OPTIONS)
    if(option MATCHES "^--threads(=|$)")
      set(threads)
    endif()
  endforeach()
  list(APPEND options ${BAKE_OPTIONS})
  set(pool)
  if(BAKE_JOB_POOL)
    set(pool JOB_POOL ${BAKE_JOB_POOL})
  endif()

  set(outputs)
  set(taken)
  foreach(source IN LISTS BAKE_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${base}" "${path}")
    if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
      message(FATAL_ERROR "quillmere_bake_textures: ${source} is not under BASE_DIR ${base}")
    endif()
    string(REGEX REPLACE "\\.[^./]*$" "" stem "${relative}")
    set(output "${out_dir}/${stem}.${container}")
    # Two sources of one name but their endings would write one file.
    list(FIND taken "${output}" earlier)
    if(NOT earlier EQUAL -1)
      list(GET BAKE_SOURCES ${earlier} other)
      message(FATAL_ERROR "quillmere_bake_textures: ${other} and ${source} would both be "
                          "baked to ${output}")
    endif()
    list(APPEND taken "${output}")
    get_filename_component(folder "${output}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    add_custom_command(OUTPUT "${output}"
      COMMAND Quillmere::bake --quiet ${threads} ${options} "${path}" -o "${output}"
      DEPENDS "${path}" Quillmere::bake
      COMMENT "Baking ${relative}"
      ${pool}
      VERBATIM)
    list(APPEND outputs "${output}")
  endforeach()
  add_custom_target(${BAKE_TARGET} ALL DEPENDS ${outputs})
endfunction()
