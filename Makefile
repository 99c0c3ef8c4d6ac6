# Thin wrapper around CMake. `make run` serves the demo; `make test` runs every test.
JOBS ?= $(shell nproc)
# `make install PREFIX=/usr DESTDIR=/tmp/stage` installs under /tmp/stage/usr.
PREFIX ?= /usr/local
# Only the browser test needs these; `make run` stays light.
TEST_PACKAGES = chromium chromium-driver python3-selenium

.PHONY: deps build install package run test bench fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build --target routegate -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package routegate_<version>_<arch>.deb in build/ (dpkg-shlibdeps computes its
# library dependencies).
package: build
	@scripts/install-deps.sh dpkg-dev file
	cd build && cpack

run: build
	examples/demo/run.sh build/routegate

test:
	@scripts/install-deps.sh $(TEST_PACKAGES)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DROUTEGATE_TESTS=ON -DROUTEGATE_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 300

bench:
	bench/run.sh

fuzz:
	scripts/fuzz.sh

clean:
	rm -rf build build-asan build-fuzz
