# fuzz_expat: arbitrary bytes parsed through the expat command, in one piece
# or many, with every callback set and the callbacks steering the parse
# (break, continue, error) and acting on their own parser (reset, delete,
# nested parse). The extension is built into the fuzzer, which embeds an
# interpreter of the shared Tcl library.
add_executable(fuzz_expat
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_expat.cpp
    ${IVRA_EXPAT_SOURCES})
target_include_directories(fuzz_expat PRIVATE ${TCL_INCLUDE_DIR}
    ${TCL_PRIVATE_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/generic)
target_compile_options(fuzz_expat PRIVATE ${IVRA_WARNINGS}
    -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_expat PRIVATE -fsanitize=fuzzer,address,undefined)
target_compile_definitions(fuzz_expat PRIVATE IVRA_USE_MALLOC=1)
target_link_libraries(fuzz_expat PRIVATE ${IVRA_TCL_LIBRARY} ${IVRA_EXPAT_LIBRARY})
