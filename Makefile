# Everyday commands. The release program lands at build/bin/updater.
BUILD_DIR ?= build
TEST_DIR ?= build-asan
DEB_DIR ?= build-deb
ARCH ?= arm64
CROSS_DIR ?= build-$(ARCH)
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
PACKAGES = cmake ninja-build g++ pkg-config libsodium-dev libjson-c-dev libicu-dev \
           libgtest-dev libgmock-dev e2fsprogs xz-utils util-linux clang-format strace \
           clang-14 libclang-rt-14-dev llvm-14 clang-tidy-14 mandoc man-db dpkg-dev fakeroot lintian \
           libfuse3-dev fuse3
# Every time stamp in the package is the date of the latest changelog entry.
SOURCE_DATE_EPOCH ?= $(shell dpkg-parsechangelog -l packaging/changelog -STimestamp 2>/dev/null)
TIDY_DIR ?= build-tidy
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# When set, each fuzz target runs for this many executions instead.
FUZZ_RUNS ?=

.PHONY: build test demo deps format tidy clean bench fuzz install deb deb-check cross cross-check

# Installs the packages it needs first, like every target that builds.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# cmake --install of the release build; DESTDIR is honoured.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The Debian package, in $(DEB_DIR)/.
deb: deps
	cmake -S . -B $(DEB_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF \
	    -DUPDATER_DEBIAN_LAYOUT=ON -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(DEB_DIR) -j $(JOBS)
	cd $(DEB_DIR) && rm -f *.deb && SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) cpack -G DEB
	SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) packaging/finish-deb.sh $(DEB_DIR)/*.deb \
	    $(DEB_DIR)/packaging/built-using

# The package's contents, lintian, and dpkg -i with updater -h and man inside a
# simulated device; then the package made again must be the same bytes.
deb-check: deb
	packaging/check-deb.sh $(DEB_DIR)
	@deb=$$(ls $(DEB_DIR)/*.deb) && cp "$$deb" $(DEB_DIR)/previous.deb.tmp && \
	    $(MAKE) --no-print-directory deb > /dev/null && cmp "$$deb" $(DEB_DIR)/previous.deb.tmp && \
	    rm $(DEB_DIR)/previous.deb.tmp && echo "make deb again: the same bytes"

# The program for another architecture (ARCH=arm64) with Debian's cross
# compiler. That architecture's libraries are unpacked into a sysroot in the
# build directory (packaging/cross-sysroot.sh), so no host package but the
# cross compiler and qemu-user is installed and none is upgraded.
CROSS_TRIPLE_arm64 = aarch64-linux-gnu
CROSS_TRIPLE = $(CROSS_TRIPLE_$(ARCH))
CROSS_PACKAGES = g++-$(CROSS_TRIPLE) qemu-user-static
CROSS_SYSROOT_PACKAGES = libsodium-dev libsodium23 libjson-c-dev libjson-c5 libicu-dev libicu72
CROSS_SYSROOT = $(abspath $(CROSS_DIR))/sysroot

cross:
	@[ -n "$(CROSS_TRIPLE)" ] || { echo "ARCH=$(ARCH): no toolchain file"; exit 1; }
	@$(MAKE) --no-print-directory deps PACKAGES="$(CROSS_PACKAGES)"
	packaging/cross-sysroot.sh $(ARCH) $(CROSS_SYSROOT) $(CROSS_SYSROOT_PACKAGES)
	cmake -S . -B $(CROSS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/$(CROSS_TRIPLE).cmake -DUPDATER_CROSS_SYSROOT=$(CROSS_SYSROOT)/root
	cmake --build $(CROSS_DIR) --target updater -j $(JOBS)

# The cross-built program under qemu-user in simulated devices: -h, and -d on a
# running system and in the network installer (needs the host's simulator:
# make build or make test first).
cross-check: cross
	packaging/check-cross.sh $(CROSS_DIR)/bin/updater qemu-$(shell echo $(CROSS_TRIPLE) | cut -d- -f1)-static \
	    /usr/$(CROSS_TRIPLE)

deps:
	@missing=""; for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ] && [ "$$(id -u)" -ne 0 ]; then \
	    echo "missing packages:$$missing"; \
	    echo "install them as root with: sudo make deps"; \
	    exit 1; \
	fi; \
	if [ -n "$$missing" ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: deps build
	sim/demo/demo.sh $(BUILD_DIR)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF -DUPDATER_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	build-bench/bin/update_bench

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (FUZZ_TARGETS="a b" picks some); fails on the first finding.
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RUNS=$(FUZZ_RUNS) fuzz/run.sh $(FUZZ_DIR)

format:
	find lib updater version precheck boot firmware hooks sim tests fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

# clang-tidy with .clang-tidy over the program's sources and the simulator
# (the compile commands of a clang configuration); any finding fails.
TIDY_SOURCES = '/(lib/[^/]+|updater|version|precheck|boot|firmware|hooks|sim/[^/]+)/[^/]*\.cpp$$'
tidy: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(TIDY_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DUPDATER_TESTS=OFF
	cmake --build $(TIDY_DIR) --target build_version
	run-clang-tidy-14 -p $(TIDY_DIR) -quiet -j $(JOBS) $(TIDY_SOURCES)

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(FUZZ_DIR) $(DEB_DIR) $(CROSS_DIR) $(TIDY_DIR)
