# Links with lld when the compiler can use it: the test programs are large (the sanitizer tree's
# are several times larger still) and lld links them in about a third of the CPU time of the
# default linker. KELTO_LINKER=default keeps the compiler's own choice.
include(CheckLinkerFlag)
function(kelto_choose_linker)
  set(KELTO_LINKER lld CACHE STRING "Linker for every target: lld, or default for the compiler's own")
  if(KELTO_LINKER STREQUAL "default")
    return()
  endif()
  check_linker_flag(CXX -fuse-ld=${KELTO_LINKER} KELTO_HAVE_LINKER_${KELTO_LINKER})
  if(KELTO_HAVE_LINKER_${KELTO_LINKER})
    add_link_options(-fuse-ld=${KELTO_LINKER})
  else()
    message(STATUS "linker ${KELTO_LINKER} not usable here; linking with the compiler's default")
  endif()
endfunction()
kelto_choose_linker()

# Precompiled headers. Parsing the standard library, JSON and GoogleTest took a large share of
# every batch's compile time, the same for each. Four hosts build one header each, with the
# flags of the targets that share it: libraries (-fPIC), programs (-fPIE), test programs (-O0,
# -fPIE) and fuzz harnesses (-fsanitize=fuzzer, -fPIE). A target may use a header built elsewhere only with the
# same language options, so the hosts copy them exactly; a target of other options keeps
# parsing. Only clang's are shared (the gcc tree has not been measured with them).
set(kelto_pch_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <thread> <variant> <vector> <nlohmann/json.hpp>)
function(kelto_pch_host name)
  cmake_parse_arguments(H "EXECUTABLE" "" "HEADERS;OPTIONS;LIBS" ${ARGN})
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/PchHost.cpp)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  if(H_EXECUTABLE)
    # Executables compile position-independent for a program (-fPIE), not for a library.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_compile_options(${name} PRIVATE ${H_OPTIONS}
    # ccache can reuse a header's users only when the header does not record when it was built.
    "SHELL:-Xclang -fno-pch-timestamp")
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  target_precompile_headers(${name} PRIVATE ${kelto_pch_headers} ${H_HEADERS})
endfunction()
if(KELTO_PCH)
  kelto_pch_host(kelto_pch_library)
  kelto_pch_host(kelto_pch_program EXECUTABLE)
  # The options of kelto_test_code, below.
  set(test_options -O0)
  if(KELTO_FUZZ)
    list(APPEND test_options -fno-sanitize=fuzzer-no-link)
  endif()
  kelto_pch_host(kelto_pch_test EXECUTABLE HEADERS <gtest/gtest.h> LIBS GTest::gtest
                 OPTIONS ${test_options})
  if(KELTO_FUZZ)
    kelto_pch_host(kelto_pch_fuzz EXECUTABLE OPTIONS -fsanitize=fuzzer)
  endif()
endif()
# Every library and program made with the tree's own options shares the library or the program
# header, every test program (kelto_test_code) the test header and every fuzz harness the fuzz
# header; a target of other options keeps parsing. Qt makes its users position-independent for a
# library (-fPIC): a program of Qt's shares the library header, a test program of Qt's none.
# Called once, after every folder.
function(kelto_share_pch)
  if(NOT KELTO_PCH)
    return()
  endif()
  foreach(kind library program test fuzz)
    if(TARGET kelto_pch_${kind})
      get_target_property(options kelto_pch_${kind} COMPILE_OPTIONS)
      list(FILTER options EXCLUDE REGEX "fno-pch-timestamp|^-fPIE$")
      set(${kind}_options "${options}")
    endif()
  endforeach()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(options ${target} COMPILE_OPTIONS)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(kind ${target} KELTO_PCH_KIND)
      get_target_property(libs ${target} LINK_LIBRARIES)
      set(qt OFF)
      if(libs MATCHES "(^|;)Qt6::")
        set(qt ON)
      endif()
      if(own OR target MATCHES "^kelto_pch_")
        continue()
      endif()
      if(NOT kind)
        if(type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$")
          set(kind library)
        elseif(type STREQUAL "EXECUTABLE" AND NOT target MATCHES "_linkcheck$")
          # (A link check's one source is empty: a header would cost it more than it saves.)
          set(kind program)
        else()
          continue()
        endif()
      endif()
      if(qt AND kind STREQUAL "program")
        set(kind library)
      elseif(qt AND type STREQUAL "EXECUTABLE" AND NOT kind STREQUAL "library")
        continue()
      endif()
      if(kind STREQUAL "library" AND type STREQUAL "EXECUTABLE")
        set(want "${program_options}")
      else()
        set(want "${${kind}_options}")
      endif()
      if("${options}" STREQUAL "${want}")
        target_precompile_headers(${target} REUSE_FROM kelto_pch_${kind})
      endif()
    endforeach()
  endwhile()
endfunction()

# Adds each listed sub-folder that has a CMakeLists.txt.
function(kelto_add_folders)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, sorted by name.
function(kelto_add_all_folders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The sources of the current folder (not its tests, fuzz or bench folders).
function(kelto_folder_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The ctest label of a folder: its last path component.
function(kelto_folder_label out)
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Test code is mostly assertion macros and fixtures: optimising it (and, in the fuzz build,
# counting its coverage, which only the code under fuzzing needs) took most of the trees' compile
# time and bought nothing. Test programs compile at -O0 (the libraries under test keep the tree's
# optimisation and sanitizers); the sanitizers stay on in test code as well.
function(kelto_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  if(KELTO_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  set_target_properties(${target} PROPERTIES KELTO_PCH_KIND test)
endfunction()

# kelto_tests(LIBS lib... [SOURCES extra...] [NAME exe])
# Builds <folder>/tests/*.cpp into one GoogleTest executable labelled after the folder.
function(kelto_tests)
  cmake_parse_arguments(T "" "NAME" "LIBS;SOURCES" ${ARGN})
  kelto_folder_label(label)
  if(NOT T_NAME)
    set(T_NAME ${label}_tests)
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT tsrcs AND NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${tsrcs} ${T_SOURCES})
  kelto_test_code(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  # Each test runs in a process of its own: a position-independent test program spent a quarter of
  # a short test's start-up applying its hundreds of thousands of relocations. Programs the tests
  # start stay position-independent, as shipped.
  target_link_options(${T_NAME} PRIVATE -no-pie)
  target_compile_definitions(${T_NAME} PRIVATE
    KELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KELTO_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
    KELTO_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${label}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)
endfunction()

# kelto_benchmark(NAME SOURCES src... LIBS lib...): a Google Benchmark program, not a test.
function(kelto_benchmark name)
  if(NOT KELTO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "LIBS;SOURCES" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kelto_fuzzer(name SOURCES src... LIBS lib... SEEDS folder)
# A libFuzzer harness; built only in the fuzz build (./tools/fuzz, clang). The seeds folder may be
# a source folder of fixtures or a folder the tests generate at run time.
add_custom_target(fuzzers)
function(kelto_fuzzer name)
  if(NOT KELTO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES KELTO_PCH_KIND fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY KELTO_FUZZ_LINES "$<TARGET_FILE:${name}>|${F_SEEDS}")
endfunction()

# Libraries made of several sub-folders (DAVoz, KeltoCore): each sub-folder calls
# kelto_group_sources(GROUP LIBS ...); the parent folder then calls kelto_group_library(name GROUP).
function(kelto_group_sources group)
  cmake_parse_arguments(D "" "" "LIBS" ${ARGN})
  kelto_folder_sources(srcs)
  set_property(GLOBAL APPEND PROPERTY ${group}_SOURCES ${srcs})
  # Imported targets found in the sub-folder must be visible where the library is created.
  foreach(lib ${D_LIBS})
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(global ${lib} IMPORTED_GLOBAL)
      if(imported AND NOT global)
        set_target_properties(${lib} PROPERTIES IMPORTED_GLOBAL TRUE)
      endif()
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ${group}_LIBS ${D_LIBS})
endfunction()

function(kelto_group_library name group)
  get_property(sources GLOBAL PROPERTY ${group}_SOURCES)
  get_property(libs GLOBAL PROPERTY ${group}_LIBS)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC base ${libs} Threads::Threads)
  endif()
endfunction()

# The monitor's folders (vmm/<folder>, its sub-folders included) each build one static library.
# A folder's CMakeLists gives its sources and outside libraries with kelto_davoz_sources(LIBS ...);
# a sub-folder with a library of its own names itself with FOLDER <folder>/<sub>.
# vmm/CMakeLists.txt then makes the library with kelto_davoz_library(<folder> <target> USES ...),
# USES naming the libraries of the folders below it that it may use. KNOWN_UPWARD names libraries
# above it that its link check still needs (an edge to cut, as listed in the layering test).
function(kelto_davoz_sources)
  cmake_parse_arguments(S "" "FOLDER" "" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/vmm ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${rel}")
  if(S_FOLDER)
    set(folder ${S_FOLDER})
  endif()
  kelto_group_sources(DAVOZ_${folder} ${S_UNPARSED_ARGUMENTS})
endfunction()

function(kelto_davoz_library folder target)
  cmake_parse_arguments(L "" "" "USES;KNOWN_UPWARD" ${ARGN})
  get_property(sources GLOBAL PROPERTY DAVOZ_${folder}_SOURCES)
  get_property(libs GLOBAL PROPERTY DAVOZ_${folder}_LIBS)
  if(NOT sources)
    message(FATAL_ERROR "vmm/${folder} gave no sources")
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC base ${L_USES} ${libs} Threads::Threads)
  kelto_link_check(${target} ${L_KNOWN_UPWARD})
  # The links by folder, for the layering test to hold against its table: "<folder> <used>"
  # lines, "<folder> <above> known" for a known upward one.
  set_property(GLOBAL PROPERTY DAVOZ_FOLDER_OF_${target} ${folder})
  foreach(used ${L_USES})
    get_property(below GLOBAL PROPERTY DAVOZ_FOLDER_OF_${used})
    if(NOT below)
      message(FATAL_ERROR "vmm/${folder}: ${used} is not a library of a monitor folder made before it")
    endif()
    set_property(GLOBAL APPEND PROPERTY DAVOZ_LINK_LINES "${folder} ${below}")
  endforeach()
  foreach(above ${L_KNOWN_UPWARD})
    set_property(GLOBAL APPEND PROPERTY DAVOZ_KNOWN_UPWARD "${folder}|${above}")
  endforeach()
endfunction()

# Writes the link lines of every monitor folder library into `path`, once all are made.
function(kelto_davoz_write_links path)
  get_property(lines GLOBAL PROPERTY DAVOZ_LINK_LINES)
  get_property(known GLOBAL PROPERTY DAVOZ_KNOWN_UPWARD)
  foreach(edge ${known})
    string(REPLACE "|" ";" pair "${edge}")
    list(GET pair 0 folder)
    list(GET pair 1 target)
    get_property(above GLOBAL PROPERTY DAVOZ_FOLDER_OF_${target})
    if(NOT above)
      message(FATAL_ERROR "vmm/${folder}: ${target} is not a library of a monitor folder")
    endif()
    list(APPEND lines "${folder} ${above} known")
  endforeach()
  list(JOIN lines "\n" text)
  file(WRITE ${path}.tmp "${text}\n")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
endfunction()

# Links every object of a static library into an empty program, so that a call from the library
# into one it does not link (a folder above it) fails the build, not only the programs that
# happen to pull that object in.
# Further arguments are libraries the check links as well (known upward edges).
function(kelto_link_check target)
  add_executable(${target}_linkcheck ${CMAKE_SOURCE_DIR}/cmake/LinkCheck.cpp)
  # The archive whole first; then as a library, for what it links in turn.
  target_link_libraries(${target}_linkcheck PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:${target}> -Wl,--no-whole-archive ${target} ${ARGN})
endfunction()

# kelto_guest_programs(<target> [DIR_VAR var])
# Assembles the folder's tests/guest/*.S with the aarch64 cross binutils into flat binaries
# linked at the start of guest RAM (0x40000000), in <binary folder>/guest/<name>.bin, built by
# the custom target <target>. DIR_VAR names a variable to receive that folder.
function(kelto_guest_programs target)
  cmake_parse_arguments(G "" "DIR_VAR" "" ${ARGN})
  find_program(KELTO_AARCH64_AS aarch64-linux-gnu-as REQUIRED)
  find_program(KELTO_AARCH64_LD aarch64-linux-gnu-ld REQUIRED)
  find_program(KELTO_AARCH64_OBJCOPY aarch64-linux-gnu-objcopy REQUIRED)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/guest/*.S)
  # Shared macros, taken in with `.include`.
  file(GLOB includes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/guest/*.inc)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/guest)
  set(bins)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(out ${dir}/${name})
    add_custom_command(
      OUTPUT ${out}.bin
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${KELTO_AARCH64_AS} -I ${CMAKE_CURRENT_SOURCE_DIR}/tests/guest -o ${out}.o ${src}
      COMMAND ${KELTO_AARCH64_LD} -Ttext=0x40000000 -e 0x40000000 -o ${out}.elf ${out}.o
      COMMAND ${KELTO_AARCH64_OBJCOPY} -O binary ${out}.elf ${out}.bin
      DEPENDS ${src} ${includes}
      VERBATIM)
    list(APPEND bins ${out}.bin)
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${bins})
  if(G_DIR_VAR)
    set(${G_DIR_VAR} ${dir} PARENT_SCOPE)
  endif()
endfunction()
