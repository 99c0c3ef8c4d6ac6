# Thin wrapper around CMake. `make run` serves the demo; `make test` runs every test.
JOBS ?= $(shell nproc)
# `make install PREFIX=/usr DESTDIR=/tmp/stage` installs under /tmp/stage/usr.
# WERROR=ON: a warning in our code fails the build (.ci/run sets it).
WERROR ?= OFF
PREFIX ?= /usr/local
# Only the tests need these (the browser test, and the `openssl` command that makes the TLS
# tests' certificates); `make run` stays light.
TEST_PACKAGES = chromium chromium-driver python3-selenium openssl iproute2 util-linux

.PHONY: deps build install package package-test unit-check run test format format-check lint bench fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DROUTEGATE_WERROR=$(WERROR)
	cmake --build build --target routegate -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package routegate_<version>_<arch>.deb in build/ (dpkg-shlibdeps computes its
# library dependencies).
package: build
	@scripts/install-deps.sh dpkg-dev file
	cd build && cpack

# The package's install, unattended upgrade and purge in a throwaway Debian 12 root, and lintian;
# then its unit run by systemd in such a root booted with systemd-nspawn (root; the debootstrapped
# root is cached in build/package-test/).
package-test: package
	tests/package/run.sh "$$(ls -t build/routegate_*.deb | head -n 1)" build/package-test
	tests/package/unit_live.sh "$$(ls -t build/routegate_*.deb | head -n 1)" build/package-test

# systemd-analyze verify and security (exposure 2.0 at most) on dist/routegate.service.
unit-check: build
	tests/package/unit_check.sh build/routegate build/unit-check

run: build
	examples/demo/run.sh build/routegate

test:
	@scripts/install-deps.sh $(TEST_PACKAGES)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DROUTEGATE_TESTS=ON -DROUTEGATE_SANITIZE=ON \
	  -DROUTEGATE_WERROR=$(WERROR)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 300

# Every C++ file of the tree, formatted by .clang-format.
SOURCES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	@scripts/install-deps.sh clang-format-14
	clang-format-14 -i $(SOURCES)

format-check:
	@scripts/install-deps.sh clang-format-14
	@echo "clang-format-14 --dry-run -Werror <every C++ file of the tree>"
	@clang-format-14 --dry-run -Werror $(SOURCES)

# clang-tidy with .clang-tidy over the service and its libraries, on the test build's commands
# (configured as `make test` does, so that neither undoes the other's configuration; clang's own
# warnings are not errors here whatever WERROR says: they are GCC's to judge).
lint:
	@scripts/install-deps.sh clang-tidy-14
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DROUTEGATE_TESTS=ON -DROUTEGATE_SANITIZE=ON \
	  -DROUTEGATE_WERROR=$(WERROR)
	run-clang-tidy-14 -p build-asan -j $(JOBS) -quiet -extra-arg=-Wno-error '$(CURDIR)/(lib|app)/.*\.cpp$$'

bench:
	bench/run.sh

# FUZZ_SECONDS: time per fuzz target (scripts/fuzz.sh takes more options).
fuzz:
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
