# Helpers that turn the directory layout into targets, so adding a source,
# test, benchmark or fuzz target is a matter of adding a file.

set(QMX_AREAS "" CACHE INTERNAL "")
# The standard headers most of the libraries' and fuzz targets' files include,
# precompiled once for each (QMX_PCH).
set(QMX_STD_PCH_HEADERS "")
foreach(h algorithm atomic cctype cerrno cstddef cstdint cstdio cstdlib cstring ctime deque
          functional limits memory mutex string string_view unordered_map utility vector)
  list(APPEND QMX_STD_PCH_HEADERS "$<$<COMPILE_LANGUAGE:CXX>:<${h}>>")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/QmxUnitySeparate.cmake)

# qmx_area(<name> [DEPENDS <areas or targets>...])
# <name> is the folder below src/; a nested area such as adapters/pexed becomes
# the target qmx_adapters_pexed. Dependencies are linked by qmx_link_areas()
# once every area exists, so an area may name one declared after it. Areas
# depend one way: the dependencies must not form a cycle, and
# scripts/check-layers keeps the includes inside the allowed arrows.
function(qmx_area_target out name)
  string(REPLACE "/" "_" t "${name}")
  set(${out} qmx_${t} PARENT_SCOPE)
endfunction()

function(qmx_area name)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp ${PROJECT_SOURCE_DIR}/src/${name}/*.c)
  if(NOT srcs)
    return()
  endif()
  qmx_area_target(target ${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QMX_COVERAGE_OPTIONS})
  # The standard headers most of the areas' files include are precompiled
  # once (with the first area, the areas sharing its options) rather than
  # parsed for each file: a sixth less compile time for the libraries.
  if(QMX_PCH)
    if(QMX_AREAS)
      list(GET QMX_AREAS 0 first)
      qmx_area_target(first_target ${first})
      target_precompile_headers(${target} REUSE_FROM ${first_target})
    else()
      target_precompile_headers(${target} PRIVATE ${QMX_STD_PCH_HEADERS})
    endif()
  endif()
  set_property(TARGET ${target} PROPERTY QMX_DEPENDS ${A_DEPENDS})
  set(QMX_AREAS ${QMX_AREAS} ${name} CACHE INTERNAL "")
endfunction()

function(qmx_link_areas)
  foreach(a IN LISTS QMX_AREAS)
    qmx_area_target(target ${a})
    get_property(wanted TARGET ${target} PROPERTY QMX_DEPENDS)
    set(deps "")
    foreach(d IN LISTS wanted)
      qmx_area_target(dt ${d})
      if(TARGET ${dt})
        list(APPEND deps ${dt})
      elseif(TARGET ${d})
        list(APPEND deps ${d})
      endif()
    endforeach()
    target_link_libraries(${target} PUBLIC ${deps} Threads::Threads)
  endforeach()
endfunction()

# All area libraries, for programs that may touch any of them.
function(qmx_all_libs out)
  set(libs "")
  foreach(a IN LISTS QMX_AREAS)
    qmx_area_target(t ${a})
    list(APPEND libs ${t})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# Folders below src/ whose sub-folders are areas of their own (adapters/<type>).
set(QMX_NESTED_AREA_PARENTS adapters)

# tests/<area>/<folder>/<Stem>_test.cpp mirrors src/<area>/<folder>/<Stem>.cpp.
# tests/<area>/**/*_test.cpp             -> <area>_tests (label <area>)
# tests/<area>/**/*_concurrency_test.cpp -> <area>_concurrency_tests (labels <area>, concurrency)
# A nested area's tests (tests/adapters/pexed) give adapters_pexed_tests.
# Each program is registered whole, split into GoogleTest shards (CTest names
# <program>:<index>), so one process runs many cases and the shards of a large
# program run side by side. A new area or test file needs no edit here.
function(qmx_test_area dir area)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB_RECURSE conc CONFIGURE_DEPENDS ${dir}/*_concurrency_test.cpp)
  set(plain ${all})
  if(conc)
    list(REMOVE_ITEM plain ${conc})
  endif()
  # Tests sit in folders mirroring src/<area>/; the area's shared test helpers
  # stay at tests/<area>/ and are included by bare name from any depth.
  # A shard's time-out catches a test that hangs past its own watchdog. The
  # host harness's shards run whole q sessions against servers (one file of
  # them took two minutes on a machine loaded many times over): they get
  # the concurrency programs' ten minutes.
  set(timeout 300)
  if(area STREQUAL "qhost")
    set(timeout 600)
  endif()
  if(plain)
    qmx_test_program(${area}_tests "${plain}" "${area}" ${timeout})
    target_include_directories(${area}_tests PRIVATE ${dir})
  endif()
  if(conc)
    qmx_test_program(${area}_concurrency_tests "${conc}" "${area};concurrency" 600)
    target_include_directories(${area}_concurrency_tests PRIVATE ${dir})
    add_dependencies(concurrency_tests ${area}_concurrency_tests)
  endif()
endfunction()

function(qmx_test_program name srcs labels timeout)
  qmx_all_libs(libs)
  add_executable(${name} ${srcs})
  add_dependencies(test_programs ${name})
  target_link_libraries(${name} PRIVATE qmx_test_report_folder qmx_test_support ${libs} GTest::gtest
                                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QMX_TEST_COMPILE_OPTIONS})
  if(QMX_PCH)
    target_precompile_headers(${name} REUSE_FROM qmx_test_support)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
  if(QMX_UNITY_TESTS AND NOT name IN_LIST QMX_UNITY_SEPARATE_PROGRAMS)
    # Once every source of the program has its properties (cmake/QmxPaths.cmake
    # sets some): see qmx_unity_batches.
    cmake_language(EVAL CODE "
      cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL qmx_unity_batches [[${name}]])")
  endif()
  # QMX_TEST_FILES_PER_SHARD_<program> overrides the size for one program.
  set(per ${QMX_TEST_FILES_PER_SHARD})
  if(DEFINED QMX_TEST_FILES_PER_SHARD_${name})
    set(per ${QMX_TEST_FILES_PER_SHARD_${name}})
  endif()
  list(LENGTH srcs nfiles)
  math(EXPR shards "(${nfiles} + ${per} - 1) / ${per}")
  math(EXPR last "${shards} - 1")
  # What a shard asks of the machine (used when ctest is given a resource
  # file, see scripts/test): a hundredth of a core per slot of "cpu".
  set(share 100)
  if(DEFINED QMX_TEST_CPU_SHARE_${name})
    set(share ${QMX_TEST_CPU_SHARE_${name}})
  endif()
  # An end-to-end program's shards get the label "e2e" and run their cases
  # in shuffled order; its suites that run in process only
  # (QMX_IN_PROCESS_SUITES_<program>) are a test of their own instead.
  # Their shards are the longest tests: ctest starts them first (COST; it
  # has no times of its own on a fresh clone), so the short ones fill the
  # gaps instead of a long one starting last.
  set(env "")
  set(cost "")
  if(name IN_LIST QMX_END_TO_END_PROGRAMS)
    if(QMX_IN_PROCESS_SUITES_${name})
      string(REPLACE ";" ":" suites "${QMX_IN_PROCESS_SUITES_${name}}")
      set(env "GTEST_FILTER=-${suites}")
      add_test(NAME ${name}:in-process COMMAND ${name})
      set_tests_properties(${name}:in-process PROPERTIES
        LABELS "${labels}" TIMEOUT ${timeout} RESOURCE_GROUPS "cpu:100"
        ENVIRONMENT "GTEST_FILTER=${suites}")
    endif()
    list(APPEND labels e2e)
    list(APPEND env "GTEST_SHUFFLE=1")
    set(cost COST 1000)
  endif()
  foreach(i RANGE ${last})
    set(shard_env GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${i} ${env})
    add_test(NAME ${name}:${i} COMMAND ${name})
    set_tests_properties(${name}:${i} PROPERTIES
      LABELS "${labels}" TIMEOUT ${timeout} RESOURCE_GROUPS "cpu:${share}"
      ENVIRONMENT "${shard_env}" ${cost})
  endforeach()
endfunction()

# The test program's files compiled in batches of QMX_UNITY_BATCH_SIZE, in
# the order of its sources: each batch is a file of the build tree
# (qmx_unity/<program>/unity_<n>.cpp) that includes them by paths relative to
# it, so its compile line, its text and the paths the compiler sees are those
# of any other clone at the same commit, and ccache serves them alike (CMake's
# own UNITY_BUILD names the files by absolute paths). Left out: the files
# listed in cmake/QmxUnitySeparate.cmake and those with compile options or
# definitions of their own.
function(qmx_unity_batches name)
  get_target_property(srcs ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  set(udir ${CMAKE_BINARY_DIR}/qmx_unity/${name})
  set(batch "")
  set(content "")
  set(n 0)
  set(made "")
  list(LENGTH srcs count)
  set(i 0)
  foreach(src IN LISTS srcs)
    math(EXPR i "${i} + 1")
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    if(src MATCHES "\\.cpp$" AND NOT rel IN_LIST QMX_UNITY_SEPARATE_FILES AND NOT opts AND NOT defs)
      list(APPEND batch ${src})
      file(RELATIVE_PATH inc ${udir} ${src})
      string(APPEND content "#include \"${inc}\"\n")
    endif()
    list(LENGTH batch size)
    if(size EQUAL QMX_UNITY_BATCH_SIZE OR (i EQUAL count AND size GREATER 0))
      set(file ${udir}/unity_${n}.cpp)
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "/* qmx_unity_batches: ${name} */\n${content}" @ONLY)
      set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND made ${file})
      math(EXPR n "${n} + 1")
      set(batch "")
      set(content "")
    endif()
  endforeach()
  if(made)
    target_sources(${name} PRIVATE ${made})
  endif()
endfunction()

function(qmx_test_areas)
  add_custom_target(concurrency_tests)
  # Every test program and what it runs: what the test stages need
  # (scripts/test builds the benchmarks and fuzz targets behind the tests).
  add_custom_target(test_programs)
  file(GLOB areas LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/tests/*)
  foreach(dir IN LISTS areas)
    get_filename_component(area ${dir} NAME)
    if(NOT IS_DIRECTORY ${dir} OR area STREQUAL "support")
      continue()
    endif()
    if(area IN_LIST QMX_NESTED_AREA_PARENTS)
      file(GLOB nested LIST_DIRECTORIES true ${dir}/*)
      foreach(sub IN LISTS nested)
        if(IS_DIRECTORY ${sub})
          get_filename_component(type ${sub} NAME)
          qmx_test_area(${sub} ${area}_${type})
        endif()
      endforeach()
    else()
      qmx_test_area(${dir} ${area})
    endif()
  endforeach()
endfunction()

# bench/<name>_bench.cpp -> bench_<name>
function(qmx_benchmarks)
  qmx_all_libs(libs)
  file(GLOB benches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(n ${src} NAME_WE)
    string(REGEX REPLACE "_bench$" "" n ${n})
    add_executable(bench_${n} ${src})
    # Test fixtures that build inputs (e.g. tests/entitlement/VoskImage.h)
    # are shared with the benchmarks.
    target_include_directories(bench_${n} PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(bench_${n} PRIVATE ${libs} benchmark::benchmark)
    # The simulated distribution server, for benchmarks that stream from it.
    if(TARGET qmx_pexsim_core)
      target_link_libraries(bench_${n} PRIVATE qmx_pexsim_core)
    endif()
    target_compile_options(bench_${n} PRIVATE ${QMX_TEST_COMPILE_OPTIONS})
    # In a sanitizer build (scripts/test's) the benchmarks are built, not
    # run: sanitizer code and line tables in their own files would check
    # nothing and cost half their compile time. They still link the
    # sanitized libraries and the sanitizer runtime.
    if(QMX_SANITIZE AND NOT QMX_BENCH_SANITIZE)
      target_compile_options(bench_${n} PRIVATE -fno-sanitize=all -g0)
    endif()
  endforeach()
endfunction()

# fuzz/<name>_fuzz.cpp -> fuzz_<name>; seeds in fuzz/corpus/<name>/
function(qmx_fuzzers)
  qmx_all_libs(libs)
  add_custom_target(fuzzers)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(n ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" n ${n})
    add_executable(fuzz_${n} ${src})
    target_link_libraries(fuzz_${n} PRIVATE ${libs})
    if(TARGET qmx_pexsim_core)
      target_link_libraries(fuzz_${n} PRIVATE qmx_pexsim_core)
    endif()
    # The harness's readers of what q is handed fuzz against its own core.
    if(n MATCHES "^qhost_" AND TARGET qmx_qhost_core)
      target_link_libraries(fuzz_${n} PRIVATE qmx_qhost_core)
    endif()
    target_compile_options(fuzz_${n} PRIVATE ${QMX_COVERAGE_OPTIONS})
    target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
    # The fuzz targets share their options, so one precompiled header.
    if(QMX_PCH)
      if(first_fuzz)
        target_precompile_headers(fuzz_${n} REUSE_FROM ${first_fuzz})
      else()
        target_precompile_headers(fuzz_${n} PRIVATE ${QMX_STD_PCH_HEADERS})
        set(first_fuzz fuzz_${n})
      endif()
    endif()
    add_dependencies(fuzzers fuzz_${n})
  endforeach()
endfunction()
