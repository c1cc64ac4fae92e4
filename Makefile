# Everyday commands. The release program lands at build/bin/updater.
BUILD_DIR ?= build
TEST_DIR ?= build-asan
DEB_DIR ?= build-deb
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
PACKAGES = cmake ninja-build g++ pkg-config libsodium-dev libjson-c-dev libicu-dev \
           libgtest-dev libgmock-dev e2fsprogs xz-utils util-linux clang-format strace \
           clang-14 libclang-rt-14-dev llvm-14 mandoc man-db dpkg-dev fakeroot lintian
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: build test demo deps format clean bench fuzz install deb deb-check

build:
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
	cd $(DEB_DIR) && rm -f *.deb && cpack -G DEB

# The package's contents, lintian, and dpkg -i with updater -h and man inside a simulated device.
deb-check: deb
	packaging/check-deb.sh $(DEB_DIR)

deps:
	@missing=""; for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

demo: deps build
	sim/demo.sh $(BUILD_DIR)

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
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZ_DIR)

format:
	find lib updater version precheck boot firmware hooks sim tests fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(FUZZ_DIR)
