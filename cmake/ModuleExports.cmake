# Writes the link options that let a program open one of its modules: every symbol of ours
# the module leaves undefined is pulled out of the core archive (--undefined) and exported
# (--dynamic-list, written beside OUT as NAME.list), and nothing else is exported. OUT is a
# response file for the compiler driver (g++ and clang++ both expand "@OUT"), so each option
# goes to the linker through -Wl. Run after the module links:
#   cmake -DNM=nm -DMODULE=libtarnfetch-torrent.so -DOUT=tarnfetch-torrent-exports.rsp -P ModuleExports.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(symbols)
foreach(line IN LISTS lines)
  # "name U", names mangled; ours are in namespace Tarnfetch.
  if(line MATCHES "^([^ @]*9Tarnfetch[^ @]*)(@[^ ]*)? ")
    list(APPEND symbols ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
string(REGEX REPLACE "\\.rsp$" ".list" list_file ${OUT})
set(dynamic "{\n")
set(options "-Wl,--dynamic-list=${list_file}\n")
foreach(s IN LISTS symbols)
  string(APPEND dynamic "  ${s};\n")
  string(APPEND options "-Wl,--undefined=${s}\n")
endforeach()
string(APPEND dynamic "};\n")
# Rewritten only when changed, so that the programs relink only then.
function(write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
write_if_changed(${list_file} "${dynamic}")
write_if_changed(${OUT} "${options}")
