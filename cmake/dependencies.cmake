# Third-party packages and build tools, all from Debian 12 (scripts/install-deps installs them).

# ccache, when the machine has it, for every compile.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(CLI11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(absl REQUIRED CONFIG)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RABBITMQ_C REQUIRED IMPORTED_TARGET librabbitmq)
# gRPC: its CMake package where the distribution ships one, pkg-config otherwise (Debian 12).
find_package(gRPC CONFIG QUIET)
if(gRPC_FOUND)
  set(RV_GRPCPP gRPC::grpc++)
  set(RV_GRPC_CPP_PLUGIN $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
else()
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
  set(RV_GRPCPP PkgConfig::GRPCPP)
  find_program(RV_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
endif()
# Node.js and npm run at build time only: YDB's API descriptors, the API page's assets, the
# JavaScript SDK of the conformance tests and benchmarks.
find_program(RV_NODE node REQUIRED)
find_program(RV_NPM npm REQUIRED)
