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

# tavrin_layer(<module> <module it may link>...): one row of cmake/layers.cmake. A row names
# only modules with a row above it, so use runs one way.
function(tavrin_layer module)
  get_property(rows GLOBAL PROPERTY TAVRIN_LAYERS)
  if(module IN_LIST rows)
    message(FATAL_ERROR "cmake/layers.cmake: ${module} has two rows")
  endif()
  foreach(used IN LISTS ARGN)
    if(NOT used IN_LIST rows)
      message(FATAL_ERROR "cmake/layers.cmake: the row of ${module} names ${used}, which has "
                          "no row above it; move the row of ${module} below that of ${used}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAVRIN_LAYERS ${module})
  set_property(GLOBAL PROPERTY TAVRIN_LAYER_${module} "${ARGN}")
endfunction()

# The modules <target> links, publicly or privately, by name; generator expressions such
# as $<LINK_ONLY:x> are unwrapped.
function(tavrin_links target out)
  set(links)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${target} ${property})
    if(items)
      foreach(item IN LISTS items)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        list(APPEND links ${item})
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# Checks every target against the layering: no target puts src/ itself on an include path
# (that would hand every module's headers to everything that links it), and every module
# library under src/ has a row in cmake/layers.cmake and links only what its row names.
function(tavrin_check_layering)
  get_property(rows GLOBAL PROPERTY TAVRIN_LAYERS)
  set(modules)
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
      get_target_property(type ${target} TYPE)
      string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/src/" under_src)
      if(type MATCHES "LIBRARY$" AND (under_src EQUAL 0 OR target IN_LIST rows))
        list(APPEND modules ${target})
      endif()
    endforeach()
  endwhile()

  foreach(module IN LISTS modules)
    tavrin_links(${module} links)
    set(used)
    foreach(link IN LISTS links)
      if(link IN_LIST modules)
        list(APPEND used ${link})
      endif()
    endforeach()
    if(NOT module IN_LIST rows)
      string(REPLACE ";" " " used "${used}")
      message(FATAL_ERROR "${module} has no row in cmake/layers.cmake; add one below the rows "
                          "of the modules it links:\n  tavrin_layer(${module} ${used})")
    endif()
    get_property(allowed GLOBAL PROPERTY TAVRIN_LAYER_${module})
    foreach(link IN LISTS used)
      if(NOT link IN_LIST allowed)
        message(FATAL_ERROR "${module} links ${link}, which its row in cmake/layers.cmake does "
                            "not allow. If ${module} should use ${link}, add ${link} to the row "
                            "of ${module} (the row of ${link} must come above it); otherwise "
                            "drop the link.")
      endif()
    endforeach()
  endforeach()
  foreach(row IN LISTS rows)
    if(NOT row IN_LIST modules)
      message(FATAL_ERROR "cmake/layers.cmake: ${row} has a row but no module library builds "
                          "it; remove the row")
    endif()
  endforeach()
endfunction()
