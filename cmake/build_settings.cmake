# Build settings of the project's own targets: their warnings, the compiler
# features the code relies on, paths kept out of the binaries, the header
# folders that callers in the build tree see, and a check that every source
# file belongs to a target.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

# Warnings for a target of this project; errors only when UBNVPDM_WERROR is
# on, so that a distribution's newer compiler cannot break its build with a
# warning nobody has seen yet.  Headers of other projects come in as system
# headers and stay quiet.
function(ubnvpdm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${UBNVPDM_WERROR}>:-Werror>)
endfunction()

# The trace and allocator tags name the source file without its folder.
check_cxx_source_compiles("int main() { const char *name = __FILE_NAME__; return name[0] == 0; }"
                          UBNVPDM_HAVE_FILE_NAME)
if(NOT UBNVPDM_HAVE_FILE_NAME)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} lacks __FILE_NAME__; "
                      "the library needs GCC 12 or later, or Clang 9 or later")
endif()

# No path of the build machine in the objects (debug information, __FILE__):
# the source and build trees are named relative to themselves.
check_cxx_compiler_flag(-ffile-prefix-map=a=b UBNVPDM_HAVE_FILE_PREFIX_MAP)
if(UBNVPDM_HAVE_FILE_PREFIX_MAP)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()

# A folder include/FOLDER in the build tree holding only the given headers
# (links to the sources), so that a caller in the build tree sees what an
# installed component sees, and nothing of the internals beside them.
function(ubnvpdm_header_folder folder)
  set(dir ${PROJECT_BINARY_DIR}/include/${folder})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(header ${ARGN})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${dir}/${name} SYMBOLIC)
  endforeach()
endfunction()

function(ubnvpdm_targets_of dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    ubnvpdm_targets_of(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every .c and .cpp file under the FOLDERS, except the SKIP files and those
# under the SKIP folders (built by a project of their own, or by an option
# that is off), is
# in a target's source list: the lists are written out, so a new file must be
# added by hand.  A file in none is an error where warnings are errors, a
# warning elsewhere.
function(ubnvpdm_check_source_lists)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "FOLDERS;SKIP")
  ubnvpdm_targets_of(${PROJECT_SOURCE_DIR} targets)
  set(listed "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      list(APPEND listed ${path})
    endforeach()
  endforeach()
  set(unlisted "")
  foreach(folder ${arg_FOLDERS})
    file(GLOB_RECURSE present ${PROJECT_SOURCE_DIR}/${folder}/*.c ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(path ${present})
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${path})
      set(skipped FALSE)
      foreach(skip ${arg_SKIP})
        if(name STREQUAL skip OR name MATCHES "^${skip}/")
          set(skipped TRUE)
        endif()
      endforeach()
      if(NOT skipped AND NOT path IN_LIST listed)
        list(APPEND unlisted ${name})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES unlisted)
  if(unlisted)
    set(level WARNING)
    if(UBNVPDM_WERROR)
      set(level FATAL_ERROR)
    endif()
    list(JOIN unlisted "\n  " names)
    message(${level} "source files in no target's list (add each to the list in the CMakeLists.txt "
                     "of its folder):\n  ${names}")
  endif()
endfunction()
