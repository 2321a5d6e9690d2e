# nimbrel_fuzz_target(<name> <sources...>): a libFuzzer executable whose
# sources (the units under test included) are all built instrumented.
function(nimbrel_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE fmt::fmt)
endfunction()
