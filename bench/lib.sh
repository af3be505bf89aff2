# Helpers shared by the load scripts of bench/; sourced, not run. bench_setup must come first: it
# installs what is missing, builds a Release tree in build-bench/ and makes the scratch directory
# $work, removed (with every process started through these helpers) when the script ends.
#
# The proxies under test (quellbox, nginx as a proxy) run pinned to one core, PROXY_CORE (default 0);
# mock upstreams and load generators run on LOAD_CORE (default 1), so they do not take the proxy's.
# MOCK_CORE (default: LOAD_CORE) moves the mocks to a core of their own: on a machine with more than
# two cores, so that the load side stops capping what a proxy can reach.

bench_setup() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  root=$(pwd)
  scripts/install-deps.sh wrk nginx-light curl procps >/dev/null
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLBOX_TESTS=OFF >/dev/null
  cmake --build build-bench -j "$(nproc)" --target quellbox sse_mock pipeline_bench intent_bench metrics_bench stream_client >/dev/null
  proxy_core=${PROXY_CORE:-0}
  load_core=${LOAD_CORE:-1}
  mock_core=${MOCK_CORE:-$load_core}
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
  ulimit -n "$(ulimit -Hn)"  # thousands of streams need two sockets each, plus the client side
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid_file in "$work"/nginx-*.pid; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  sleep 0.2
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  shuf -i 20000-60000 -n 1; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
on_proxy_core() { taskset -c "$proxy_core" "$@"; }
on_load_core() { taskset -c "$load_core" "$@"; }
on_mock_core() { taskset -c "$mock_core" "$@"; }
# CPU seconds a process has used (user and system).
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
nginx_worker() { pgrep -P "$(cat "$1")" | head -1; }
nginx_rss_kib() { local total=0; for p in $(pgrep -f "nginx: worker process.*" -P "$(cat "$1")") "$(cat "$1")"; do
  total=$((total + $(rss_kib "$p"))); done; echo "$total"; }

# A chat completion with usage, as the mock model servers answer it.
completion='{"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there, how can I help?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":420,"completion_tokens":9,"total_tokens":429}}'

# Starts an nginx whose http block holds the given directives (servers, upstreams, maps), without
# access log, with long keep-alive and room for thousands of connections.
# With the name alone, starts the configuration already written to $work/nginx-NAME.conf.
# It runs on the mock core (a mock), or with --proxy first on the proxy core (a proxy under test).
start_nginx() {  # [--proxy] name [worker-processes http-directives]
  local run=on_mock_core
  if [ "$1" = --proxy ]; then run=on_proxy_core; shift; fi
  [ $# -gt 1 ] && cat > "$work/nginx-$1.conf" <<CONF
worker_processes $2;
pid $work/nginx-$1.pid;
error_log $work/nginx-$1.err;
events { worker_connections 20000; }
worker_rlimit_nofile 19000;
http {
  access_log off;
  keepalive_requests 1000000;
$3
}
CONF
  $run nginx -c "$work/nginx-$1.conf"
}

# Starts bench/sse_mock on the given port.
start_sse_mock() {  # port
  # exec, so that $! is the mock itself: a shell function run in the background is a subshell of its
  # own, whose end would leave the mock running (and holding the script's output open).
  (exec taskset -c "$mock_core" build-bench/bench/sse_mock "$1" > /dev/null) & pids+=($!)
}

# Starts a proxy on a free port in front of the given upstream URL (and local LLM endpoint, whose
# model is then "local-model"), with further YAML sections when given; sets proxy_port_started and
# proxy_pid. QUELLBOX_WRAPPER, when set, is a command put in front of it; QUELLBOX_SERVER_KEYS and
# QUELLBOX_LOGGING_KEYS, when set, are further lines of the server and logging sections ("  key: value").
start_quellbox() {  # name upstream-url [llm-endpoint [yaml]]
  proxy_port_started=$(free_port)
  cat > "$work/$1.yaml" <<CONF
server:
  bind: "127.0.0.1:$proxy_port_started"
  upstream-url: "$2"
  upstream-timeout-secs: 3600
${QUELLBOX_SERVER_KEYS:-}
logging:
  level: "error"
${QUELLBOX_LOGGING_KEYS:-}
CONF
  [ -n "${3:-}" ] && printf 'llm:\n  endpoint: "%s"\n  model: "local-model"\n' "$3" >> "$work/$1.yaml"
  [ -n "${4:-}" ] && printf '%s\n' "$4" >> "$work/$1.yaml"
  (cd "$work" && exec taskset -c "$proxy_core" ${QUELLBOX_WRAPPER:-} "$root/build-bench/src/quellbox" \
    --config "$work/$1.yaml" > "$work/$1.log" 2>&1) & pids+=($!)
  proxy_pid=${pids[-1]}
  wait_port "$proxy_port_started"
}

# wrk's latency ("512.00us", "1.20ms", "2.00s") in microseconds.
to_us() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000; else print v * 1e6 }'; }

# Runs wrk on the load core and prints one line: requests per second, median and 99th percentile
# latency. Sets last_rps, last_p50_us and last_requests.
wrk_summary() {  # label, wrk args...
  local label=$1; shift
  local out; out=$(on_load_core wrk --latency "$@" 2>&1)
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  last_rps=$rps; last_p50_us=$(to_us "$p50"); last_requests=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-44s %12s req/s   p50 %-9s p99 %-9s\n' "$label" "$rps" "$p50" "$p99"
  grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/    /' || true
}

# A goal line: what was measured, beside nginx, and whether the goal is met.
goal() {  # text, met (0/1)
  printf '  goal: %-84s %s\n' "$1" "$([ "$2" -eq 1 ] && echo met || echo MISSED)"
}
ge() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? 1 : 0 }'; }
