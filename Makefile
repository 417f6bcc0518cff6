# The two everyday commands: `make run` and `make test`. Everything else is a step of them.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
TSAN      ?= build-tsan
FUZZ      ?= build-fuzz
CONFIG    ?= examples/gateway.toml
# `make run PAIR=1` starts two gateways joined by the transport instead.
PAIR      ?=
PAIR_NEAR ?= examples/gateway-pair-a.toml
PAIR_FAR  ?= examples/gateway-pair-b.toml
# CI builds fail on warnings and carry line tables only (see CMakeLists.txt).
CI_FLAGS  := $(if $(CI),-DZELT_WERROR=ON -DZELT_LINE_TABLES=ON,)

.PHONY: deps build run test build-asan test-asan build-tsan test-tsan build-fuzz fuzz check-format tidy bench bench-path bench-fair clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CI_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
ifdef PAIR
	scripts/run-pair $(BUILD)/zelt-gateway $(PAIR_NEAR) $(PAIR_FAR)
else
	$(BUILD)/zelt-gateway -c $(CONFIG)
endif

# Every ctest run fails when it finds no test. The suites listed as starting
# no thread (TSAN_SINGLE_THREADED, below) are checked to start none wherever
# they run (c/testing/src/test_guard.cpp).
CTEST = $(SINGLE_THREADED) ctest --no-tests=error --output-on-failure -j $(JOBS)

test: build
	$(CTEST) --test-dir $(BUILD) --timeout 300

# Unit tests (and the gateway's own end-to-end tests) built with AddressSanitizer and UBSan.
build-asan: deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELT_SANITIZE=ON $(CI_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)

test-asan: build-asan
	$(CTEST) --test-dir $(ASAN) --timeout 600

# Under ThreadSanitizer: the transport library's tests that run more than one
# thread (its send and receive threads, application threads calling in, real
# sockets served by a started manager, and the locks between them), the base
# library's (whose threads, locks and timing wheel the transport stands on),
# and a pair of instrumented gateways under load (sessions both ways, resets,
# slow readers, a stop), which fails on any report of either gateway.
#
# Most of the transport's tests drive the protocol core on the scripted
# in-memory wire, or a parser or table, from the test's own thread alone.
# With one thread the sanitizer can report no race, only two locks taken in
# both orders, which the threaded suites and the gateway pair check on the
# paths they share; those suites (listed below) took 130 s of the 154 s the
# transport's tests ran here. They run in the plain and the address
# sanitizer builds, where a test that starts a thread in a listed suite
# fails: a suite that gains such a test leaves the list. Every other suite, a
# new one too, runs here; a test source whose tests are all of listed suites
# is not even built here (c/zeltsk/CMakeLists.txt).
TSAN_RUN := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
TSAN_SINGLE_THREADED := Blind Blind/BlindSetUp Blind/FinalBlockReach Blind/OvertakingFinal \
  Blind/RefusingReader Blockno Chunk CloseBody CloseExchange CgroupMemLimit ChildTable Conf \
  ConnBatch Cookie CtrlChannel CtrlMsg CtrlNegotiation DataPacket DgRing Dgio Dgram Fdev Modes/FdevPair \
  Forged Forged/Attacks HalfOpen LazyTimer Manager Memory Opts OptsHeaders Pacing Pages PktKinds \
  Platform QueueWait RateParams Randomness Rbt ReceiveThread ReceiverModules Rex RexReq RxGap RxGro \
  RxRateStats RxStamp Security SendThread SeqGate SessLog SessionLog Setup Setup/Deadline \
  Setup/Offer Setup/StartOver SocketCalls SocketHeaders TxBuf \
  TxRate TxRequests TxRuns TxStarved TxTickKind TxWire Transfer Vlink VlinkCapacityZero \
  VlinkPeer VlinkQueue VlinkRecords VlinkSwarm VlinkTransfer Window Zio ZeltTlv ZeltTlvDump
TSAN_ZELTSK_FILTER := -$(subst $() ,:,$(addsuffix .*,$(TSAN_SINGLE_THREADED)))
SINGLE_THREADED := ZELT_SINGLE_THREADED_SUITES="zeltsk_test:$(TSAN_SINGLE_THREADED)"
build-tsan: deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELT_TSAN=ON -DZELT_APP=ON $(CI_FLAGS) \
	  -DZELT_TSAN_SINGLE_THREADED="$(TSAN_SINGLE_THREADED)"
	cmake --build $(TSAN) -j $(JOBS) --target zeltsk_test oxplatform_test e2e_pair_test

test-tsan: build-tsan
	$(TSAN_RUN) $(TSAN)/c/base/oxplatform/oxplatform_test
	$(TSAN_RUN) $(TSAN)/c/zeltsk/zeltsk_test --gtest_filter='$(TSAN_ZELTSK_FILTER)'
	$(TSAN_RUN) $(TSAN)/tests/e2e_pair_test

# Short, bounded libFuzzer runs over every fuzz target (clang 14).
build-fuzz: deps
	JOBS=$(JOBS) scripts/run-fuzz $(FUZZ) 0

fuzz: build-fuzz
	JOBS=$(JOBS) scripts/run-fuzz $(FUZZ) $(or $(FUZZ_SECONDS),20)

# Layout: every C and C++ source as clang-format lays it out (hand-aligned
# tables fenced off). `scripts/check-format --fix` formats in place.
check-format: deps
	scripts/check-format

# clang-tidy's small set (.clang-tidy) over the sources changed since
# TIDY_BASE (default: the commit recorded in .ci/tidy-base, where the whole
# tree was last checked), with the compile commands of a build directory of
# its own (TIDY_BUILD), configured and never built: there every test source
# has a compile command of its own, where the builds compile test sources in
# batches.
TIDY_BUILD ?= build-tidy
tidy: deps
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELT_UNITY_TESTS=OFF \
	  $(CI_FLAGS) >/dev/null
	scripts/tidy-changed $(TIDY_BUILD) $(TIDY_BASE)

bench: build
	@scripts/install-deps --bench
	bench/run-tcp-bench $(BUILD)

# The path grid: goodput of TCP and tunnels over emulated long, lossy paths
# (bench/path, needs root). Writes results/bench-path.md and its chart.
bench-path: build
	@scripts/install-deps --bench
	/usr/bin/python3 bench/path/grid.py --build $(BUILD)

# Fairness: the gateway pair and one TCP CUBIC flow sharing a 100 Mbit/s, 50 ms
# bottleneck, each flow's share and the queueing delay, and each flow alone
# (bench/path/fairness.py, needs root). Writes results/bench-fairness.md and
# its chart.
bench-fair: build
	@scripts/install-deps --bench
	/usr/bin/python3 bench/path/fairness.py --build $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ) $(TIDY_BUILD)
