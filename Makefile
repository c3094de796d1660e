# Two commands do everything: `make run` and `make test`.
ARGS ?= .
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: run test deps release check-build fuzz deb

deps:
	@scripts/install-deps.sh

release: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target tovu -j $(JOBS)

# Serves the folder make was started in (or ARGS, e.g. make run ARGS="-A /srv").
run: release
	./build/release/tovu $(ARGS)

# Unit and end-to-end tests, on a build with AddressSanitizer and UBSan; the fuzz targets (built
# here, with clang) each get a few seconds.
test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVU_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@JOBS=$(JOBS) fuzz/run.sh --build-only
	@cd build/test && ctest --output-on-failure -j $(JOBS)

# The Debian package, in build/deb/ (see packaging/build-deb.sh).
deb: deps
	@JOBS=$(JOBS) packaging/build-deb.sh

# Each fuzz target for FUZZ_SECONDS seconds, for example make fuzz FUZZ_SECONDS=600.
fuzz: deps
	@JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)
