# The build's picture of the architecture: every module library sees only its own headers
# and those of the modules it links. See docs/ARCHITECTURE.md.

set(TAVRIN_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

# tavrin_headers(<target> <item>...): gives <target> an include root of its own,
# build/include/<target>, holding links to the headers named by the items (paths under
# src/): a folder stands for its own *.h files (not those of its sub-folders), a file for
# itself. Users of <target> reach that root only by linking it, so including a header of a
# module that is not linked fails to compile.
function(tavrin_headers target)
  set(root ${TAVRIN_INCLUDE_ROOT}/${target})
  file(REMOVE_RECURSE ${root})
  foreach(item IN LISTS ARGN)
    set(path ${PROJECT_SOURCE_DIR}/src/${item})
    if(IS_DIRECTORY ${path})
      file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${path}/*.h)
    elseif(EXISTS ${path})
      set(headers ${item})
    else()
      message(FATAL_ERROR "tavrin_headers(${target}): src/${item} does not exist")
    endif()
    foreach(header IN LISTS headers)
      get_filename_component(dir ${root}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${header} ${root}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Fails the configuration when a target puts src/ itself on an include path: that would
# hand every module's headers to everything that links it.
function(tavrin_check_layering)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(includes ${target} ${property})
        if(includes)
          foreach(include IN LISTS includes)
            get_filename_component(include ${include} ABSOLUTE)
            if(include STREQUAL ${PROJECT_SOURCE_DIR}/src)
              message(FATAL_ERROR "${target}: src/ is on its include path; give the module "
                                  "its headers with tavrin_headers() (docs/ARCHITECTURE.md)")
            endif()
          endforeach()
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
