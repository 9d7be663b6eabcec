# Finds every system library the project builds against (Debian 12 packages).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(pugixml REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(LIBJWT REQUIRED IMPORTED_TARGET libjwt)
pkg_check_modules(GMPXX REQUIRED IMPORTED_TARGET gmpxx)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(MOZJS IMPORTED_TARGET mozjs-102)

# SOCI ships neither a CMake config nor a .pc file.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE soci_core REQUIRED)
find_library(SOCI_SQLITE3 soci_sqlite3 REQUIRED)
find_library(SOCI_POSTGRESQL soci_postgresql REQUIRED)
find_library(SOCI_MYSQL soci_mysql REQUIRED)
add_library(soci_all INTERFACE)
target_include_directories(soci_all INTERFACE ${SOCI_INCLUDE_DIR})
target_link_libraries(soci_all INTERFACE ${SOCI_CORE} ${SOCI_SQLITE3} ${SOCI_POSTGRESQL} ${SOCI_MYSQL}
  PkgConfig::LIBPQ PkgConfig::MARIADB ${CMAKE_DL_LIBS})

# libbacktrace ships inside GCC: its header and static library sit in GCC's own folder, which only
# GCC searches. Other compilers (the clang fuzz build) get that header alone, copied, so that GCC's
# other internal headers do not shadow their own.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND gcc -print-file-name=libbacktrace.a
    OUTPUT_VARIABLE BACKTRACE_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(gcc_internal_dir ${BACKTRACE_LIBRARY} DIRECTORY)
  configure_file(${gcc_internal_dir}/include/backtrace.h ${CMAKE_BINARY_DIR}/backtrace/backtrace.h
    COPYONLY)
  add_library(backtrace STATIC IMPORTED)
  set_target_properties(backtrace PROPERTIES IMPORTED_LOCATION ${BACKTRACE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/backtrace)
endif()

if(DRIVER_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(DRIVER_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
