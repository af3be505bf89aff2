# The fuzz build: a build tree of its own, compiled by clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. Every library of the tree is instrumented, so that the fuzzer sees the
# coverage of the code under test, not only of the target's own file.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUELLBOX_FUZZ needs clang (scripts/build.sh fuzz configures it)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only to compilers announcing the C++20 concepts level that
# conditionally trivial special members need; clang 16 implements them but announces an older level.
add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)

# One fuzz target: fuzz/<name>.cpp, linked with the given libraries, with its seed corpus in
# fuzz/corpus/<name>/. CTest replays the corpus through it once (no open-ended fuzzing).
# Usage: quellbox_fuzz_target(<name> DEPS <targets>...)
add_custom_target(fuzz_targets)
function(quellbox_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  add_dependencies(fuzz_targets fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz_corpus.${name}
    COMMAND fuzz_${name} -runs=0 ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
endfunction()
