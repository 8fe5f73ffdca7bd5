# quillmora_library(<name> SOURCES ... [DEPS ...])
#   One static library per package, target quillmora_<name>.
#   Headers are included as "quillmora/<package>/<file>.h" for packages under
#   internal/quillmora and "api/<file>.h" for internal/api.
function(quillmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A package of headers only (or one whose sources have not arrived yet).
    add_library(quillmora_${name} INTERFACE)
    target_include_directories(quillmora_${name} INTERFACE ${CMAKE_SOURCE_DIR}/internal)
    target_link_libraries(quillmora_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(quillmora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quillmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
  target_link_libraries(quillmora_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# quillmora_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest program registered with CTest test by test.
#   Tests run with the package directory as working directory and can find
#   the server binary through the QUILLMORA_SERVER_BIN definition.
function(quillmora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/internal)
  target_compile_definitions(${name} PRIVATE
    QUILLMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLMORA_SERVER_BIN="${CMAKE_BINARY_DIR}/bin/quillmora-vscode-riduro")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Each test carries its program's name as a label, so a run can pick
  # programs (make tsan does) with ctest -L.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS ${name})
endfunction()

# quillmora_bench(<name> SOURCES ... [DEPS ...])
function(quillmora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  # "common/..." names the helpers shared by the benchmarks.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/internal ${CMAKE_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Warnings for code that reads bytes from outside: a shadowed offset or a
# size that silently changes sign is where bounds checks go wrong.
set(QUILLMORA_READER_WARNINGS -Wshadow -Wsign-conversion)

# quillmora_fuzz(<target> <source> [DEPS ...])
#   <x>_fuzz.cpp: a libFuzzer target (LLVMFuzzerTestOneInput), built only in
#   the fuzz tree (clang, -DQUILLMORA_FUZZ=ON) into <build>/fuzz/. Its seeds
#   sit beside the source: the directory <x>_fuzz_corpus/ of inputs and the
#   dictionary <x>_fuzz.dict, both optional; <build>/fuzz/<target>.seeds
#   tells make fuzz where to look.
function(quillmora_fuzz target source)
  if(NOT QUILLMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/internal)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  get_filename_component(dir ${source} DIRECTORY)
  get_filename_component(stem ${source} NAME_WE)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${target}.seeds "${dir}/${stem}\n")
endfunction()

# quillmora_package(<name> [NO_OUTSIDE_BYTES] [DEPS ...] [TEST_DEPS ...])
#   The usual package: every *.cpp of the directory that is not a test goes
#   into the library quillmora_<name>; every <x>_test.cpp becomes the test
#   program <name>_<x>_test linked against it. Adding a file needs no edit.
#   The library is built with QUILLMORA_READER_WARNINGS unless the package
#   says NO_OUTSIDE_BYTES (it parses nothing a user or a file hands it).
function(quillmora_package name)
  cmake_parse_arguments(ARG "NO_OUTSIDE_BYTES" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  if(fuzz_sources)
    list(REMOVE_ITEM lib_sources ${fuzz_sources})
  endif()
  list(SORT lib_sources)
  quillmora_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  if(lib_sources AND NOT ARG_NO_OUTSIDE_BYTES)
    target_compile_options(quillmora_${name} PRIVATE ${QUILLMORA_READER_WARNINGS})
  endif()
  foreach(t IN LISTS test_sources)
    get_filename_component(stem ${t} NAME_WE)
    quillmora_test(${name}_${stem} SOURCES ${t} DEPS quillmora_${name} ${ARG_TEST_DEPS})
  endforeach()
  foreach(f IN LISTS fuzz_sources)
    get_filename_component(stem ${f} NAME_WE)
    quillmora_fuzz(${name}_${stem} ${f} DEPS quillmora_${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
