# fuzz_pagedb: random directory and page file contents, then random
# lookups, stores, deletes and walks on them.
add_executable(fuzz_pagedb
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_pagedb.cpp
    ${CMAKE_SOURCE_DIR}/store/pageDb.cpp
    ${CMAKE_SOURCE_DIR}/store/pageCache.cpp)
target_include_directories(fuzz_pagedb PRIVATE ${CMAKE_SOURCE_DIR}/store)
target_compile_options(fuzz_pagedb PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=all ${IVRA_WARNINGS})
target_link_options(fuzz_pagedb PRIVATE -fsanitize=fuzzer,address,undefined)
