# Thin wrapper over CMake. `make test` and `make demo` set up everything they need.
JOBS ?= 2
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build install deb test asan tsan thread-safety fuzz fuzz-ci bench demo clean

all: build

deps:
	@scripts/install-deps

# Warnings are errors in every build that CI makes.
build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEROVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# Installs into $(DESTDIR)$(PREFIX); the configuration file goes to /etc/default when PREFIX
# is /usr, else to $(PREFIX)/etc/default.
install: build
	DESTDIR="$(abspath $(DESTDIR))" cmake --install build --prefix "$(abspath $(PREFIX))"

# The Debian package, as build/merovane_<version>_amd64.deb.
deb: build
	cd build && cpack -G DEB

# Every test runs under one throwaway PostgreSQL cluster (pg_virtualenv sets the PG* variables).
test: build
	scripts/with-postgres ctest --test-dir build --output-on-failure --timeout 900 -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMEROVANE_SANITIZE=ON -DMEROVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/with-postgres ctest --test-dir build-asan --output-on-failure --timeout 900 -j $(JOBS) -LE "browser|packaging"

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEROVANE_TSAN=ON -DMEROVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	scripts/with-postgres ctest --test-dir build-tsan --output-on-failure --timeout 900 -j $(JOBS) -L tsan --no-tests=error

# clang checks the lock annotations (members guarded by a mutex, functions that need one held);
# a violation fails the build. Nothing is run.
thread-safety: deps
	CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMEROVANE_THREAD_SAFETY=ON $(CMAKE_FLAGS)
	cmake --build build-clang -j $(JOBS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEROVANE_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

# Each fuzzer runs briefly over its seed corpus.
fuzz-ci: fuzz
	scripts/run-fuzzers build-fuzz 20

bench: build
	scripts/with-postgres bench/run build

demo: build
	scripts/demo

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz
