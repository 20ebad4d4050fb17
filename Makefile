# Thin wrapper around CMake and Ninja.
#   make             build build/zorv (and the Python module, build/python/)
#   make check       build and run every test
#   make check SANITIZE=1   the same with AddressSanitizer and UBSan (build-sanitize/)
#   make check TSAN=1       the tests of threads under ThreadSanitizer (build-tsan/)
#   make check PORTABLE=1   the same tests, built with the paths for systems
#                    without Linux's own interfaces (build-portable/)
#   make fuzz        build the libFuzzer targets with clang (build-fuzz/fuzz/)
#   make install     install under PREFIX (/usr/local) the program with its
#                    symbols, libzorv (the shared and static libraries,
#                    zorv.h, zorv.pc and the CMake package) and the Python
#                    module where python3 finds it
#   make install-strip   the same with the program and libraries stripped
#   make installcheck    a short test of the program and library installed
#                    under PREFIX (and DESTDIR); tests/installcheck/run alone
#                    tests the zorv on the PATH
#   make uninstall   remove what make install put under PREFIX (and DESTDIR)
#   make package     the Debian packages zorv, libzorv1 and libzorv-dev, in
#                    build/
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS += -DZORV_SANITIZE=ON
else ifeq ($(TSAN),1)
BUILD_DIR ?= build-tsan
CMAKE_FLAGS += -DZORV_TSAN=ON
# The tests whose work runs on several threads: the commands with threads,
# the engine's contexts on threads of their own, and the library's API,
# whose readers expand large members on a thread of their own.
CTEST_FLAGS ?= -L 'threads|api'
else ifeq ($(PORTABLE),1)
BUILD_DIR ?= build-portable
CMAKE_FLAGS += -DZORV_PORTABLE_FALLBACKS=ON
else
BUILD_DIR ?= build
endif

CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
ifdef CXX
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER=$(CXX)
endif

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all configure check clean install install-strip installcheck uninstall package bench fuzz

all: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure:
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

check: all
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

install-strip: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

installcheck:
	tests/installcheck/run "$(DESTDIR)$(PREFIX)"

# The library's files are looked for in every library directory of the
# prefix (lib, lib64, lib/<multiarch>), whatever the build in this tree.
uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/include/zorv.h" "$(DESTDIR)$(PREFIX)/share/man/man3/libzorv.3"
	for libdir in "$(DESTDIR)$(PREFIX)"/lib "$(DESTDIR)$(PREFIX)"/lib64 "$(DESTDIR)$(PREFIX)"/lib/*-*; do \
	    rm -f "$$libdir"/libzorv.so "$$libdir"/libzorv.so.* "$$libdir"/libzorv.a "$$libdir"/pkgconfig/zorv.pc; \
	    rm -rf "$$libdir"/cmake/zorv; \
	done
	rm -f "$(DESTDIR)$(PREFIX)/bin/zorv" \
	      "$(DESTDIR)$(PREFIX)/share/man/man1/zorv.1" \
	      "$(DESTDIR)$(PREFIX)/share/bash-completion/completions/zorv"
	rm -rf "$(DESTDIR)$(PREFIX)"/lib/python3*/dist-packages/zorv "$(DESTDIR)$(PREFIX)"/lib/python3*/site-packages/zorv

# The Debian packages, in build/ (or BUILD_DIR).
package: all
	cd $(BUILD_DIR) && cpack -G DEB

# Benchmarks against the peers, with a release build of its own.
bench:
	@test -f build-release/build.ninja || cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF
	cmake --build build-release -j $(JOBS) --target all zorv_bench_library
	ZORV=build-release/zorv python3 bench/bench.py

# The libFuzzer targets, built with clang and the sanitizers in build-fuzz/.
fuzz:
	@test -f build-fuzz/build.ninja || cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DCMAKE_CXX_COMPILER=clang++ -DZORV_FUZZ=ON -DZORV_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

clean:
	rm -rf build build-sanitize build-tsan build-portable build-release build-clang build-fuzz build-python
