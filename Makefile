# Thin wrapper over CMake. `make test` and `make demo` set up everything they need.
JOBS ?= 2
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build install deb test asan tsan fuzz fuzz-ci bench demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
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
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMEROVANE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/with-postgres ctest --test-dir build-asan --output-on-failure --timeout 900 -j $(JOBS) -LE browser

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEROVANE_TSAN=ON \
	  -DMEROVANE_DIRS="common;text;logger;kvstore;valuecodec;store;pg;http;rest;bindata;merovane" $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	scripts/with-postgres ctest --test-dir build-tsan --output-on-failure --timeout 900 -j $(JOBS) -L tsan --no-tests=error

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEROVANE_FUZZ=ON \
	  -DMEROVANE_DIRS="common;text;kvstore;valuecodec;store;http;fuzz"
	cmake --build build-fuzz -j $(JOBS)

# Each fuzzer runs briefly over its seed corpus.
fuzz-ci: fuzz
	scripts/run-fuzzers build-fuzz 20

bench: build
	scripts/with-postgres bench/run build

demo: build
	scripts/demo

clean:
	rm -rf build build-asan build-tsan build-fuzz
