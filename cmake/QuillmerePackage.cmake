# Installing the texture library for other programs: public headers, the
# three libraries, a CMake package (find_package(Quillmere CONFIG) gives
# Quillmere::texture, Quillmere::encode and Quillmere::image) and two
# pkg-config files (pkg-config --cflags --libs quillmere for the registry,
# quillmere-encode for the GL-free encode library alone).
include(CMakePackageConfigHelpers)

set(QUILLMERE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillmere)

# A target's include folders point into the source tree; an installed
# program finds the headers under the prefix instead.
function(quillmere_installed_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped)
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  if(NOT "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>" IN_LIST wrapped)
    list(APPEND wrapped "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()
quillmere_installed_includes(quillmere_image)
quillmere_installed_includes(quillmere_encode)
quillmere_installed_includes(quillmere_texture)
set_target_properties(quillmere_image PROPERTIES EXPORT_NAME image)
set_target_properties(quillmere_encode PROPERTIES EXPORT_NAME encode)
set_target_properties(quillmere_texture PROPERTIES EXPORT_NAME texture)
# Installed shared, the texture library finds the image library beside it
# under any prefix.
set_target_properties(quillmere_image quillmere_encode quillmere_texture PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")

# Only the headers under include/quillmere are public; the readers' and the
# encoder's own headers stay in the source tree.
set(QUILLMERE_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/image/include/quillmere/image_readers.h
  ${PROJECT_SOURCE_DIR}/image/include/quillmere/texture_file.h
  ${PROJECT_SOURCE_DIR}/encode/include/quillmere/texture_flags.h
  ${PROJECT_SOURCE_DIR}/encode/include/quillmere/texture_encode.h
  ${PROJECT_SOURCE_DIR}/texture/include/quillmere/texture_registry.h)
install(FILES ${QUILLMERE_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmere)

install(TARGETS quillmere_image quillmere_encode quillmere_texture EXPORT QuillmereTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT QuillmereTargets NAMESPACE Quillmere:: DESTINATION ${QUILLMERE_CMAKE_DIR})
set(QUILLMERE_FIND_TURBOJPEG "")
if(NOT BUILD_SHARED_LIBS AND QUILLMERE_TURBOJPEG_FROM_CONFIG)
  set(QUILLMERE_FIND_TURBOJPEG "find_dependency(libjpeg-turbo CONFIG)")
elseif(NOT BUILD_SHARED_LIBS)
  set(QUILLMERE_FIND_TURBOJPEG
    "find_dependency(PkgConfig)\npkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)")
endif()
set(QUILLMERE_FIND_LIBDEFLATE "")
if(NOT BUILD_SHARED_LIBS)
  set(QUILLMERE_FIND_LIBDEFLATE
    "find_dependency(PkgConfig)\npkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)")
endif()
set(QUILLMERE_FIND_ZSTD "")
if(NOT BUILD_SHARED_LIBS)
  set(QUILLMERE_FIND_ZSTD
    "find_dependency(PkgConfig)\npkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)")
endif()
set(QUILLMERE_FIND_WEBP "")
if(NOT BUILD_SHARED_LIBS)
  set(QUILLMERE_FIND_WEBP
    "find_dependency(PkgConfig)\npkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)")
endif()
# The optional readers' libraries, where this build found them.
set(QUILLMERE_OPTIONAL_PC "")
if(QUILLMERE_HAVE_AVIF)
  string(APPEND QUILLMERE_OPTIONAL_PC " libavif")
  if(NOT BUILD_SHARED_LIBS)
    string(APPEND QUILLMERE_FIND_WEBP "\npkg_check_modules(AVIF REQUIRED IMPORTED_TARGET libavif)")
  endif()
endif()
if(QUILLMERE_HAVE_JXL)
  string(APPEND QUILLMERE_OPTIONAL_PC " libjxl")
  if(NOT BUILD_SHARED_LIBS)
    string(APPEND QUILLMERE_FIND_WEBP "\npkg_check_modules(JXL REQUIRED IMPORTED_TARGET libjxl)")
  endif()
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuillmereConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake INSTALL_DESTINATION ${QUILLMERE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillmereConfig.cmake
  ${PROJECT_BINARY_DIR}/QuillmereConfigVersion.cmake ${CMAKE_CURRENT_LIST_DIR}/QuillmereBake.cmake
  DESTINATION ${QUILLMERE_CMAKE_DIR})
# quillmere_bake_textures() for this tree's own builds too (the benchmark).
include(${CMAKE_CURRENT_LIST_DIR}/QuillmereBake.cmake)

# Two pkg-config files: quillmere-encode (the encode library and the
# readers, no GL) and quillmere (the registry, which requires the other).
# A static library brings its dependencies to every link (the C++ library
# too, for programs linked as C); a shared one carries them itself.
set(QUILLMERE_ENCODE_PC_LIBS "-lquillmere_encode -lquillmere_image")
if(BUILD_SHARED_LIBS)
  set(QUILLMERE_ENCODE_PC_LIBS_PRIVATE "-pthread -lstdc++ -lm -lturbojpeg")
  set(QUILLMERE_ENCODE_PC_REQUIRES "")
  set(QUILLMERE_ENCODE_PC_REQUIRES_PRIVATE "libdeflate libzstd libwebp libwebpdemux${QUILLMERE_OPTIONAL_PC}")
else()
  string(APPEND QUILLMERE_ENCODE_PC_LIBS " -pthread -lstdc++ -lm -lturbojpeg")
  set(QUILLMERE_ENCODE_PC_LIBS_PRIVATE "")
  set(QUILLMERE_ENCODE_PC_REQUIRES "libdeflate libzstd libwebp libwebpdemux${QUILLMERE_OPTIONAL_PC}")
  set(QUILLMERE_ENCODE_PC_REQUIRES_PRIVATE "")
endif()
# The prefix is told from where the file lies, so that cmake --install
# --prefix anywhere gives a file that is right there.
file(RELATIVE_PATH QUILLMERE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUILLMERE_PC_TO_PREFIX "${QUILLMERE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmere-encode.pc.in
  ${PROJECT_BINARY_DIR}/quillmere-encode.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillmere.pc.in ${PROJECT_BINARY_DIR}/quillmere.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillmere.pc ${PROJECT_BINARY_DIR}/quillmere-encode.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Each public header compiles on its own, as C99 and as C++: one source that
# includes only it, compiled with every build.
set(header_checks)
foreach(header IN LISTS QUILLMERE_PUBLIC_HEADERS)
  get_filename_component(stem ${header} NAME_WE)
  foreach(language c cpp)
    set(check ${PROJECT_BINARY_DIR}/header_check/${stem}.${language})
    file(CONFIGURE OUTPUT ${check} CONTENT "#include <quillmere/${stem}.h>\n")
    list(APPEND header_checks ${check})
  endforeach()
endforeach()
add_library(quillmere_header_check OBJECT ${header_checks})
set_target_properties(quillmere_header_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(quillmere_header_check PRIVATE -Wpedantic -Werror)
target_include_directories(quillmere_header_check PRIVATE
  ${PROJECT_SOURCE_DIR}/image/include ${PROJECT_SOURCE_DIR}/encode/include
  ${PROJECT_SOURCE_DIR}/texture/include)
