# Two commands do everything: `make run` and `make test`.
ARGS ?= .
JOBS ?= $(shell nproc)

.PHONY: run test deps release check-build

deps:
	@scripts/install-deps.sh

release: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target tovu -j $(JOBS)

# Serves the folder make was started in (or ARGS, e.g. make run ARGS="-A /srv").
run: release
	./build/release/tovu $(ARGS)

# Unit and end-to-end tests, on a build with AddressSanitizer and UBSan.
test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVU_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS)
