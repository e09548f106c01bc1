# Shared by scripts/test and scripts/demo.

# Installs the given Debian packages with apt-get.
install_packages() {
  echo "== installing: $*"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
}

# Installs with apt-get whatever the build needs and the machine lacks.
ensure_packages() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v make >/dev/null 2>&1 || missing+=(make)
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  [ ${#missing[@]} -eq 0 ] && return 0
  install_packages "${missing[@]}"
}

# What the tests use where the machine has it: a FAT filesystem through FUSE (mkfs.fat, fusefat).
# Without them those tests skip and say why, so a failed install does not stop the run.
ensure_test_tools() {
  if [ -x /usr/sbin/mkfs.fat ] || [ -x /sbin/mkfs.fat ]; then
    command -v fusefat >/dev/null 2>&1 && return 0
  fi
  install_packages dosfstools fusefat || echo "== dosfstools and fusefat not installed: the FAT filesystem tests will skip"
}

# clang with its libFuzzer and sanitizer runtimes, for the fuzz tree only. The g++ trees name
# their compiler (scripts/test passes CXX=g++), so installing clang never moves them.
ensure_fuzz_packages() {
  if ! command -v clang++ >/dev/null 2>&1 ||
     ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
    install_packages clang libclang-rt-dev
  fi
}
