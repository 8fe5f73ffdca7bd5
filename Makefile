# Set-up and build entry points. `make run` and `make test` work on a fresh
# Debian 12 machine as root: both install the dependencies first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The test programs whose code runs threads (a ctest label regex: each test is
# labelled with its program's name). A new threaded program joins here.
TSAN_TESTS ?= ^(document_|api_|riduro_http_server_test|riduro_late_free_test|riduro_bridge_test|riduro_server_e2e_test|analysis_(multi)?search_test|analysis_hash_test|analysis_overview_test)
JOBS       ?= $(shell nproc)
LISTEN     ?= 127.0.0.1:0
BIN        := $(BUILD)/bin/quillmora-vscode-riduro

FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 20

# WERROR=ON (as .ci/run sets it) makes every warning an error. The trees are
# configured on every run so the setting follows the command line.
WERROR ?= OFF
CONFIGURE = cmake -S . -G Ninja -DQUILLMORA_WERROR=$(WERROR)

.PHONY: deps build run test asan tsan fuzz bench clean

deps:
	bash scripts/install-deps.sh

build:
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	$(BIN) -listen $(LISTEN)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

asan: deps
	$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUILLMORA_SANITIZE=ON -DQUILLMORA_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800

tsan: deps
	$(CONFIGURE) -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMORA_TSAN=ON -DQUILLMORA_BENCH=OFF >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800 -L '$(TSAN_TESTS)'

# Every libFuzzer target runs for a fixed short budget; a crash fails the run.
# A target starts from its committed seeds (<x>_fuzz_corpus/ beside its
# source, with <x>_fuzz.dict when there is one); the inputs it finds go to a
# scratch directory, listed first, so the committed corpus never changes.
fuzz: deps
	CC=clang-16 CXX=clang++-16 $(CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUILLMORA_FUZZ=ON -DQUILLMORA_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for f in $(FUZZ_BUILD)/fuzz/*; do \
	  [ -f "$$f" ] && [ -x "$$f" ] || continue; \
	  src=$$(cat "$$f.seeds" 2>/dev/null || true); \
	  work=$(FUZZ_BUILD)/fuzz-work/$$(basename "$$f"); rm -rf "$$work"; mkdir -p "$$work"; \
	  dirs="$$work"; opts=""; \
	  if [ -n "$$src" ] && [ -d "$${src}_corpus" ]; then dirs="$$dirs $${src}_corpus"; fi; \
	  if [ -n "$$src" ] && [ -f "$$src.dict" ]; then opts="-dict=$$src.dict"; fi; \
	  echo "== fuzz $$f $$opts $$dirs"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -print_final_stats=1 $$opts $$dirs >"$$f.log" 2>&1 \
	    || { tail -50 "$$f.log"; exit 1; }; tail -3 "$$f.log"; done

bench: deps build
	@for b in $(BUILD)/bench/*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
