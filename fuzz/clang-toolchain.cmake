# The compiler of the fuzz build (./scripts/fuzz): clang 16 with its libFuzzer,
# on the system's libstdc++ 12.
#
# Why 16 and not Debian 12's default clang 14: libstdc++ 12 declares
# std::expected only for a compiler that announces C++20 concepts in full
# (__cpp_concepts >= 202002L), and std::expected needs conditionally trivial
# special members (P0848), which clang implements from 16 on. Clang 16 still
# announces 201907L, so the macro is raised to what it does support.
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT "-U__cpp_concepts -D__cpp_concepts=202002L")
