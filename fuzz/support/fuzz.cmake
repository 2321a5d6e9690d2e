# nimbrel_fuzz_target(<name> <sources...> LIBS <libraries...>): a libFuzzer
# executable. The units it tests come in as their libraries, which the fuzz
# build has already instrumented; only the fuzzer's main is added here.
function(nimbrel_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
endfunction()
