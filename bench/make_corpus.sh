#!/usr/bin/env bash
# Builds the shortening corpus: real output of tools on this machine (a CMake build with warnings and
# an error, a GoogleTest run with failures, Python, Java and C++ crashes, apt and npm logs, listings
# and a diff of this repository, source files of 30, 300 and 3000 lines), each pasted the way a user
# pastes it and followed by a question. Usage: bench/make_corpus.sh <out-dir>
set -euo pipefail
out=$(realpath -m "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
# The crashes come from real runtimes; the build and test logs from the project's own tool chain.
"$root/scripts/install-deps.sh" default-jdk-headless python3 >/dev/null
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# paste_input <name> <intro> <question> [fence]: stdin becomes the body of <out>/<name>.txt.
paste_input() {
  local name=$1 intro=$2 question=$3 fence=${4:-yes}
  {
    printf '%s\n' "$intro"
    [ "$fence" = yes ] && printf '```\n'
    cat
    [ "$fence" = yes ] && printf '```\n'
    printf '\n%s' "$question"
  } >"$out/$name.txt"
}

# A CMake project of 24 files: most compile with warnings, one does not compile.
mkdir -p "$scratch/build-log/src"
cat >"$scratch/build-log/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(inventory CXX)
file(GLOB sources src/*.cpp)
add_library(inventory STATIC ${sources})
target_compile_options(inventory PRIVATE -Wall -Wextra)
CMAKE
for i in $(seq 1 24); do
  cat >"$scratch/build-log/src/part$i.cpp" <<CPP
#include <vector>
int part$i(const std::vector<int>& items, int unused_$i) {
    int total = 0;
    for (int k = 0; k < items.size(); ++k) total += items[k];
    return total;
}
CPP
done
cat >"$scratch/build-log/src/part13.cpp" <<'CPP'
#include <vector>
#include <string>
int part13(const std::vector<int>& items) {
    std::string name = items.size();
    return name.length() + missing_helper(items);
}
CPP
(cd "$scratch/build-log" && cmake -S . -B out -G "Unix Makefiles" 2>&1 && make -C out -k -j1 2>&1) |
  sed "s|$scratch|/home/dev|g" | paste_input build-log "The build fails after my last change:" \
  "Why does the build fail, and how do I fix it?" || true

# A GoogleTest run with failures.
cat >"$scratch/gtest.cpp" <<'CPP'
#include <gtest/gtest.h>
#include <string>
int parse_port(const std::string& text) { return text.empty() ? 0 : std::stoi(text) % 65536; }
class PortTest : public ::testing::TestWithParam<int> {};
TEST_P(PortTest, RoundTrips) { EXPECT_EQ(parse_port(std::to_string(GetParam())), GetParam()); }
INSTANTIATE_TEST_SUITE_P(Ports, PortTest, ::testing::Range(0, 70000, 997));
TEST(Parse, Empty) { EXPECT_EQ(parse_port(""), -1) << "empty text is an error"; }
TEST(Parse, Spaces) { EXPECT_EQ(parse_port(" 80"), 80); }
CPP
g++ -std=c++20 -O0 "$scratch/gtest.cpp" -o "$scratch/gtest" -lgtest -lgtest_main -pthread
("$scratch/gtest" 2>&1 || true) | sed "s|$scratch|/home/dev|g" |
  paste_input gtest-run "My tests fail:" "Which tests fail and why?"

# A Python crash deep in a call chain, after some logging.
cat >"$scratch/crash.py" <<'PY'
import logging, sys
logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s", stream=sys.stdout)
log = logging.getLogger("loader")
def load(rows, depth):
    if depth == 0:
        return {"total": sum(int(r["qty"]) for r in rows)}
    log.info("descending to level %d with %d rows", depth, len(rows))
    return load(rows, depth - 1)
rows = [{"qty": str(i)} for i in range(40)] + [{"qty": "n/a"}]
for batch in range(30):
    log.info("batch %d loaded %d rows from /srv/data/batch-%04d.csv", batch, len(rows), batch)
load(rows, 12)
PY
(python3 "$scratch/crash.py" 2>&1 || true) | sed "s|$scratch|/home/dev|g" |
  paste_input python-trace "Running the loader:" "Why does this crash?" no

# A Java exception with a cause.
mkdir -p "$scratch/java"
cat >"$scratch/java/Main.java" <<'JAVA'
import java.util.*;
public class Main {
    static int depth(List<String> rows, int level) {
        if (level == 0) return Integer.parseInt(rows.get(rows.size() - 1));
        return depth(rows, level - 1);
    }
    static void load(List<String> rows) {
        try { depth(rows, 25); } catch (NumberFormatException e) { throw new IllegalStateException("cannot load rows", e); }
    }
    public static void main(String[] args) {
        for (int i = 0; i < 20; ++i) System.out.println("INFO  [main] Loaded chunk " + i + " of 20 (" + (i * 512) + " bytes)");
        load(Arrays.asList("1", "2", "x3"));
    }
}
JAVA
(cd "$scratch/java" && javac Main.java && (java Main 2>&1 || true)) |
  paste_input java-trace "The service dies on start:" "What is wrong with the input?"

# A C++ use after free caught by AddressSanitizer.
cat >"$scratch/uaf.cpp" <<'CPP'
#include <vector>
#include <cstdio>
struct Cache { std::vector<int> values; int* first() { return values.data(); } };
int read_later(int* p) { return *p; }
int main() {
    Cache cache{{1, 2, 3}};
    int* first = cache.first();
    for (int i = 0; i < 100; ++i) cache.values.push_back(i);
    std::printf("%d\n", read_later(first));
}
CPP
g++ -g -O0 -fsanitize=address "$scratch/uaf.cpp" -o "$scratch/uaf"
(ASAN_OPTIONS=detect_leaks=0 "$scratch/uaf" 2>&1 || true) | sed "s|$scratch|/home/dev|g" |
  paste_input cpp-trace "My program crashes:" "Where is the bug?"

# The tail of this machine's apt log.
if [ -r /var/log/apt/term.log ]; then
  tail -n 1500 /var/log/apt/term.log | paste_input apt-log "apt install output:" "Did every package install cleanly?"
fi
# An npm install of 80 local packages, with a shared dependency and one that wants a newer Node, in a
# cache of its own: offline, the same on every run, and no log of another project's npm touched.
if command -v npm >/dev/null; then
  mkdir -p "$scratch/npm/deps/shared"
  printf '{"name":"lib-shared","version":"2.0.0"}\n' >"$scratch/npm/deps/shared/package.json"
  for i in $(seq 1 80); do
    mkdir -p "$scratch/npm/deps/lib$i"
    engines=; [ "$i" = 7 ] && engines='"engines":{"node":">=99"},'
    printf '{"name":"lib%s","version":"1.%s.0","main":"index.js",%s"dependencies":{"lib-shared":"file:../shared"}}\n' \
      "$i" "$i" "$engines" >"$scratch/npm/deps/lib$i/package.json"
    echo "module.exports = $i;" >"$scratch/npm/deps/lib$i/index.js"
  done
  deps=$(for i in $(seq 1 80); do printf '"lib%s":"file:deps/lib%s",' "$i" "$i"; done)
  printf '{"name":"app","version":"1.0.0","dependencies":{%s}}\n' "${deps%,}" >"$scratch/npm/package.json"
  (cd "$scratch/npm" && npm install --install-links --offline --no-audit --no-fund --loglevel=silly \
     --cache "$scratch/npm-cache" 2>&1 || true) | sed "s|$scratch|/home/dev|g" |
    paste_input npm-log "npm install printed this:" "What did npm fetch, and did anything fail?"
fi

# Listings and a diff of this repository.
(cd "$root" && ls -lR src tests) | paste_input ls-lR "Here is my tree:" "Where are the HTTP tests?"
(cd "$root" && find src tests bench) | paste_input find "Files:" "Which module holds the SSE parsing?"
# The latest change of at least four files and twenty hunks.
(cd "$root" && git log --format=%H -n 400 | while read -r commit; do
   files=$(git show --format= --name-only "$commit" | wc -l)
   hunks=$(git show --format= "$commit" | grep -c '^@@' || true)
   [ "$files" -ge 4 ] && [ "$hunks" -ge 20 ] && { git show --format= "$commit"; break; }
 done) | paste_input git-diff "Please review this change:" "Is anything risky in this diff?"

# Source files of 30, 300 and 3000 lines.
cat "$root"/src/*/*.cpp "$root"/src/*/*.hpp >"$scratch/all-source"
for lines in 30 300 3000; do
  head -n "$lines" "$scratch/all-source" | paste_input "source-$lines" "This is the file:" "What does this code do?"
done
ls "$out"
