# The program's version block, written into each executable at build time.
#
# kv5_embed_version(<target> [DESCRIPTION <text>])
#   Adds a generated source to the executable <target> that places the
#   version block in its ELF section ".kv5_version" (layout in
#   app/VersionBlockBuilder.h). TExeInfo reads it back from the file. The
#   numbers and FileVersion/ProductVersion come from the project version
#   (project(KV5FlashUpload VERSION ...) in the top-level CMakeLists.txt);
#   InternalName is the target's name, OriginalFilename its file name,
#   FileDescription the DESCRIPTION given (default: the product name).

set(KV5_VERSION_COMPANY_NAME "KV5 Flash Upload developers" CACHE STRING "CompanyName of the version block")
set(KV5_VERSION_LEGAL_COPYRIGHT "Copyright (C) 2026 KV5 Flash Upload developers" CACHE STRING
    "LegalCopyright of the version block")
set(KV5_VERSION_LEGAL_TRADEMARKS "" CACHE STRING "LegalTrademarks of the version block")
set(KV5_VERSION_PRODUCT_NAME "KV5 Flash Upload Utility" CACHE STRING "ProductName of the version block")
set(KV5_VERSION_COMMENTS "Writes firmware into KV5 docking stations over USB or Ethernet." CACHE STRING
    "Comments of the version block")

function(kv5_embed_version target)
  cmake_parse_arguments(V "" "DESCRIPTION" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "kv5_embed_version: ${target} is not an executable")
  endif()
  if(NOT V_DESCRIPTION)
    set(V_DESCRIPTION "${KV5_VERSION_PRODUCT_NAME}")
  endif()

  foreach(part MAJOR MINOR PATCH TWEAK)
    set(KV5_VERSION_${part} "${PROJECT_VERSION_${part}}")
    if(KV5_VERSION_${part} STREQUAL "")
      set(KV5_VERSION_${part} 0)
    endif()
  endforeach()
  set(KV5_VERSION_TEXT "${PROJECT_VERSION}")
  set(KV5_VERSION_FILE_DESCRIPTION "${V_DESCRIPTION}")
  set(KV5_VERSION_INTERNAL_NAME "${target}")
  set(KV5_VERSION_ORIGINAL_FILENAME "$<TARGET_FILE_NAME:${target}>")

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/kv5_version)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Kv5VersionBlock.cpp.in ${dir}/${target}_version.cpp.in @ONLY)
  file(GENERATE OUTPUT ${dir}/${target}_version.cpp INPUT ${dir}/${target}_version.cpp.in)
  target_sources(${target} PRIVATE ${dir}/${target}_version.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
