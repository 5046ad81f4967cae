# Helpers shared by every folder of the build.

set_property(GLOBAL PROPERTY VELA_MODULES "")
set_property(GLOBAL PROPERTY VELA_TESTS "")

# vela_tests(DIR LIBS...): one test executable per *_test.cc in DIR.
function(vela_tests dir)
  if(NOT VELA_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    # Tests of a mechanism the target system lacks (see VELA_LEFT_OUT_TESTS).
    if(name IN_LIST VELA_LEFT_OUT_TESTS)
      continue()
    endif()
    add_executable(${name} ${t})
    target_link_libraries(${name} PRIVATE vela_testing ${ARGN} GTest::gmock GTest::gtest_main)
    # A test's own code is compiled without optimisation, whatever the build
    # type: it is most of the build's time (each one parses GoogleTest and
    # GoogleMock), and the code it tests keeps the build type's flags.
    target_compile_options(${name} PRIVATE -O0)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "VELA_FRAMEWORK_DIR=${VELA_LIB_DIR};VELA_BIN_DIR=${VELA_BIN_DIR};VELA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELA_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
    set_property(GLOBAL APPEND PROPERTY VELA_TESTS ${name})
  endforeach()
endfunction()

# vela_layer(NAME DEPS...): the library target vela_NAME from src/NAME.
#
# A layer sees only its own folder and the folders of the layers it depends
# on: its include root is a folder of the build holding one link, NAME ->
# src/NAME, and the roots of the layers below come with their targets. An
# include of a higher layer ("compiler/..." from src/text) does not compile.
# The platform backend (VELA_PLATFORM_BACKEND, chosen once at the top) is the
# one subfolder of a layer that is compiled.
function(vela_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/${VELA_PLATFORM_BACKEND}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  if(srcs)
    add_library(vela_${name} STATIC ${srcs})
    target_include_directories(vela_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${root})
    target_link_libraries(vela_${name} PUBLIC ${L_DEPS})
  else()
    add_library(vela_${name} INTERFACE)
    target_include_directories(vela_${name} INTERFACE ${PROJECT_SOURCE_DIR}/include ${root})
    target_link_libraries(vela_${name} INTERFACE ${L_DEPS})
  endif()
  # A layer may add test modules or extra links in a CMakeLists.txt of its own.
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
  vela_tests(${dir} vela_${name})
endfunction()

# vela_module(NAME SOURCES... [TEST] [LIBS ...]): a shared module NAME.so in
# lib/, installed in lib/vela unless it serves the tests only (TEST).
function(vela_module name)
  cmake_parse_arguments(M "TEST" "" "LIBS" ${ARGN})
  add_library(${name} SHARED ${M_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${M_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${VELA_LIB_DIR} RUNTIME_OUTPUT_DIRECTORY ${VELA_LIB_DIR})
  set_property(GLOBAL APPEND PROPERTY VELA_MODULES ${name})
  if(NOT M_TEST)
    # A DLL is a runtime file of its target; a shared object a library.
    install(TARGETS ${name} LIBRARY DESTINATION lib/vela RUNTIME DESTINATION lib/vela)
  endif()
endfunction()

# vela_tool(NAME SOURCES... [INSTALL] [LIBS ...]): a command-line program in
# bin/; installed in bin/ with INSTALL (the benchmarks' programs stay in the
# build).
function(vela_tool name)
  cmake_parse_arguments(T "INSTALL" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELA_BIN_DIR})
  set_property(GLOBAL APPEND PROPERTY VELA_TOOLS ${name})
  if(T_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# Every test may load any module or run any tool of the build.
# vela_add_sanitizer_defaults(DIR): the sanitizer runtime's default options
# (cmake/sanitizer_defaults.cc) in every executable defined in DIR and below.
function(vela_add_sanitizer_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cc)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    vela_add_sanitizer_defaults(${d})
  endforeach()
endfunction()

function(vela_finish)
  if(VELA_SANITIZE OR VELA_FUZZ)
    vela_add_sanitizer_defaults(${PROJECT_SOURCE_DIR})
  endif()
  get_property(mods GLOBAL PROPERTY VELA_MODULES)
  get_property(tools GLOBAL PROPERTY VELA_TOOLS)
  get_property(tests GLOBAL PROPERTY VELA_TESTS)
  foreach(t ${tests})
    if(mods OR tools)
      add_dependencies(${t} ${mods} ${tools})
    endif()
  endforeach()
endfunction()
