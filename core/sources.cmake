# The engine's sources, one list per platform, for the main build
# (core/CMakeLists.txt), the fuzz project (tests/fuzz) and
# scripts/windows-check.cmake. Paths are relative to core/src.
#   corvane_core_sources(<out> <POSIX|WIN32> <openssl|gcrypt> <use ISA-L> <use libdeflate>)
# sets <out> to the absolute paths of one build's sources.
set(CORVANE_CORE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/src)

set(CORVANE_CORE_COMMON_SOURCES
  archive/archive_error.cpp
  archive/archive_walk.cpp
  archive/archive_writer.cpp
  archive/block_planner.cpp
  archive/block_source.cpp
  archive/case_fold.cpp
  archive/folder_chain.cpp
  archive/stream_output.cpp
  base/engine_threads.cpp
  base/fatal.cpp
  base/io_error.cpp
  base/path_text.cpp
  base/read_ahead.cpp
  base/utf8.cpp
  compress/compress.cpp
  compress/zlib_stream.cpp
  container/background_flusher.cpp
  container/container_engine.cpp
  container/container_memory.cpp
  container/container_parallel.cpp
  container/container_v1.cpp
  container/container_v2.cpp
  container/format_error.cpp
  container/sealed_stream.cpp
  crypto/argon2_gcrypt.cpp
  crypto/bulk_memory.cpp
  crypto/crypto.cpp
  crypto/secret_arena.cpp
  estimator/data.cpp
  estimator/date_match.cpp
  estimator/dictionary_match.cpp
  estimator/estimator.cpp
  estimator/feedback.cpp
  estimator/l33t_match.cpp
  estimator/matching.cpp
  estimator/regex_match.cpp
  estimator/repeat_match.cpp
  estimator/scoring.cpp
  estimator/sequence_match.cpp
  estimator/spatial_match.cpp
  estimator/unicode.cpp
  extract/archive_extract.cpp
  extract/archive_parallel.cpp
  extract/archive_path_rules.cpp
  extract/extract_tree.cpp
  extract/extraction.cpp
  extract/folder_stack.cpp
  extract/record_source.cpp
  fs/folder.cpp
  fs/folder_listing.cpp
  fs/io_file.cpp
  fs/io_streams.cpp
  fs/leftovers.cpp
  fs/temporaries.cpp
  password/password_policy.cpp
  pipeline/decrypt.cpp
  pipeline/encrypt.cpp
  pipeline/pipeline_error.cpp
  pipeline/shared_steps.cpp)

# The operating system's calls: each file here has its other half below.
set(CORVANE_CORE_POSIX_SOURCES
  base/engine_threads_posix.cpp
  base/io_error_posix.cpp
  crypto/bulk_memory_posix.cpp
  crypto/process_guard_posix.cpp
  crypto/system_random_posix.cpp
  fs/posix/file_info_posix.cpp
  fs/posix/folder_listing_posix.cpp
  fs/posix/folder_posix.cpp
  fs/posix/handle_limit_posix.cpp
  fs/posix/io_file_posix.cpp
  fs/posix/leftovers_posix.cpp
  fs/posix/temporaries_posix.cpp)

set(CORVANE_CORE_WIN32_SOURCES
  base/engine_threads_win32.cpp
  base/io_error_win32.cpp
  crypto/bulk_memory_win32.cpp
  crypto/process_guard_win32.cpp
  crypto/system_random_win32.cpp
  fs/win32/file_info_win32.cpp
  fs/win32/folder_listing_win32.cpp
  fs/win32/folder_win32.cpp
  fs/win32/handle_limit_win32.cpp
  fs/win32/io_file_win32.cpp
  fs/win32/leftovers_win32.cpp
  fs/win32/temporaries_win32.cpp)

# One cryptographic backend is compiled, the other left out; so is one
# DEFLATE decoder and one block encoder.
set(CORVANE_CORE_CRYPTO_SOURCES crypto/crypto_openssl.cpp crypto/crypto_gcrypt.cpp)
set(CORVANE_CORE_COMPRESS_SOURCES compress/isal_inflate.cpp compress/zlib_inflate.cpp compress/libdeflate_blocks.cpp
  compress/zlib_blocks.cpp)

function(corvane_core_sources out platform crypto use_isal use_libdeflate)
  if(NOT platform MATCHES "^(POSIX|WIN32)$" OR NOT crypto MATCHES "^(openssl|gcrypt)$")
    message(FATAL_ERROR "corvane_core_sources: no build for ${platform} with ${crypto}")
  endif()
  set(files ${CORVANE_CORE_COMMON_SOURCES} ${CORVANE_CORE_${platform}_SOURCES} crypto/crypto_${crypto}.cpp)
  # ISA-L and libdeflate are Linux build dependencies; elsewhere zlib does their work.
  if(use_isal AND NOT platform STREQUAL "WIN32")
    list(APPEND files compress/isal_inflate.cpp)
  else()
    list(APPEND files compress/zlib_inflate.cpp)
  endif()
  if(use_libdeflate AND NOT platform STREQUAL "WIN32")
    list(APPEND files compress/libdeflate_blocks.cpp)
  else()
    list(APPEND files compress/zlib_blocks.cpp)
  endif()
  list(TRANSFORM files PREPEND ${CORVANE_CORE_SOURCE_DIR}/)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
