# Short commands. The image side builds in build/arm, the host side (tests, tools) in build/host.
#   make run     build the image around the demo kernel and boot it in QEMU, through -kernel
#                and through the UEFI firmware
#   make check   build everything and run every test
#   make image [KERNEL=<raw kernel binary>] [IMAGE=<output>]   (relative paths from here)
#   make bench   the decoder benchmarks: on the host, and on the target under QEMU

JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
ARM_BUILD := build/arm
HOST_BUILD := build/host

.PHONY: all setup arm host check run image bench clean

all: host

setup:
	@scripts/setup

arm: setup
	@test -f $(ARM_BUILD)/CMakeCache.txt || cmake -S . -B $(ARM_BUILD) \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(ARM_BUILD) -j $(JOBS)

host: arm
	@test -f $(HOST_BUILD)/CMakeCache.txt || cmake -S . -B $(HOST_BUILD) \
	    -DKORVA_ARM_DIR=$(abspath $(ARM_BUILD)) >/dev/null
	@cmake --build $(HOST_BUILD) -j $(JOBS)

check: host
	@ctest --test-dir $(HOST_BUILD) -j $(JOBS) --output-on-failure --timeout 600 --no-label-summary

# Builds both sides, then times xzdec against xz -dc on the host and counts the image's
# instructions per output byte against armel xz under QEMU (not part of check).
bench: host
	@benchmarks/xz-bench $(HOST_BUILD)
	@benchmarks/target-bench $(ARM_BUILD) $(HOST_BUILD)

run: arm
	@tests/boot/run-demo $(ARM_BUILD)

# The image around KERNEL is written to IMAGE and nowhere else; the payload, the ELF file and
# the map of the last one are kept in IMAGE_WORK. Paths go to the shell quoted, spaces and all.
KERNEL ?= $(ARM_BUILD)/tests/boot/probe.bin
IMAGE ?= build/korva-boot.img
IMAGE_WORK ?= $(ARM_BUILD)/image
quote = '$(subst ','\'',$(1))'
image: arm
	@tools/build-image --work $(call quote,$(IMAGE_WORK)) $(call quote,$(ARM_BUILD)) \
	    $(call quote,$(KERNEL)) $(call quote,$(IMAGE))
	@printf '%s: boot image around %s\n' $(call quote,$(IMAGE)) $(call quote,$(KERNEL))

clean:
	rm -rf $(ARM_BUILD) $(HOST_BUILD)
