#!/usr/bin/env bash
# Load benchmarks of the proxy beside nginx, on this machine, in one run so the ratios are fair.
#
#   bench/load.sh [health] [bypass] [stream] [slow] [h2] [pipeline] [cache] [metrics] [profile]
#                 (no argument: all but profile)
#
# The proxy and nginx (one worker) each run pinned to one core, mocks and load on the other (MOCK_CORE
# gives the mocks a core of their own); see bench/lib.sh. Goal lines say whether quellbox met its
# goal beside nginx in this run.
#
# health  wrk against /health, beside nginx answering a fixed 200
# bypass  wrk posting a 2 KB chat request through the bypass road to a fast mock upstream (nginx
#         returning a fixed JSON body), beside wrk straight to the mock and through nginx as a
#         reverse proxy with upstream keep-alive; counts new upstream connections per 1,000 requests
# stream  streamed answers from bench/sse_mock: time to first byte added, relay throughput of one
#         large stream, streams per second at 64 connections; beside nginx with buffering off
# slow    5,000 slow streams (ten events, one a second) opened at 1,000 a second: completed streams,
#         first-event p50, resident memory while all are open, CPU while they open; beside nginx
# h2      h2load over HTTP/2 with prior knowledge against /health and the bypass road: 1 connection with
#         1 stream, 1 connection with 100 streams, 8 connections with 100 streams each; beside nginx
#         serving HTTP/2 on a plain port (a fixed 200, and a reverse proxy to the same mock)
# pipeline the non-streaming road through the pipeline, with the local LLM down (keyword fallback)
#         and with a fast mock local LLM (nginx answering a fixed classification), for a 2 KB request
#         and one carrying a 200 KB pasted log; beside the bypass road and the mock called directly,
#         with the median latency each road adds over the direct call. Then shell questions answered
#         locally: by a mock local LLM that classifies and answers at once (two local calls per
#         request), and with the local LLM down (forwarded upstream), beside the bypass road
# cache   the response cache at 64 connections: hits on the pipeline road beside the bypass road of the
#         same instance, and a stream of misses (every request new) on the pipeline road with the
#         cache on beside an instance with the cache off; both with the mock local LLM
# metrics quellbox's CPU time per request on the bypass road at 64 connections, without and with a
#         /metrics scrape every second, and the share of it that recording the request's metrics
#         takes (bench/metrics_bench: its clock readings and observations, measured alone); then the
#         time of one /metrics scrape with 1,000 models
# profile allocations per relayed request (a perf uprobe on malloc), beside nginx, and a perf profile of
#         the relay at 64 connections
#
# Needs wrk, nginx, curl and h2load (installed when missing; profile also perf). Builds a
# Release tree in build-bench/.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_setup

mock_port=$(free_port); proxy_port=$(free_port); health_port=$(free_port); sse_port=$(free_port)
sse_proxy_port=$(free_port); llm_port=$(free_port); status_port=$(free_port); shell_llm_port=$(free_port)

# The mock answers: a chat completion with usage ($completion), and a fixed health object.
# The mock local LLM's answer: a DEBUG classification, which routes local_then_remote (forwarded).
# nginx turns each \\\" into \".
classification='{"id":"c","object":"chat.completion","created":1,"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"{\\\"intent\\\":\\\"DEBUG\\\",\\\"confidence\\\":0.9,\\\"reasoning\\\":\\\"log\\\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}'
# A mock local LLM that classifies every question SHELL and answers with the same completion.
shell_classification=${classification/DEBUG/SHELL}
cat > "$work/nginx-mock.conf" <<CONF
worker_processes 1;
pid $work/nginx-mock.pid;
error_log $work/nginx-mock.err;
events { worker_connections 20000; }
worker_rlimit_nofile 19000;
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$mock_port; location / { default_type application/json; return 200 '$completion'; } }
  server { listen 127.0.0.1:$health_port; location / { default_type application/json; return 200 '{"service":"quellbox","status":"healthy","version":"0.1.0"}'; } }
  server { listen 127.0.0.1:$llm_port; location / { default_type application/json; return 200 '$classification'; } }
  server { listen 127.0.0.1:$shell_llm_port; location / { default_type application/json; return 200 '$shell_classification'; } }
  server { listen 127.0.0.1:$status_port; location / { stub_status; } }
}
CONF
cat > "$work/nginx-proxy.conf" <<CONF
worker_processes 1;
pid $work/nginx-proxy.pid;
error_log $work/nginx-proxy.err;
events { worker_connections 20000; }
worker_rlimit_nofile 19000;
http {
  access_log off;
  keepalive_requests 1000000;
  upstream mock { server 127.0.0.1:$mock_port; keepalive 128; }
  upstream sse { server 127.0.0.1:$sse_port; keepalive 128; }
  server { listen 127.0.0.1:$proxy_port;
    location / { proxy_pass http://mock; proxy_http_version 1.1; proxy_set_header Connection ""; } }
  server { listen 127.0.0.1:$sse_proxy_port;
    location / { proxy_pass http://sse; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off;
                 proxy_read_timeout 3600s; } }
}
CONF
start_nginx mock
start_nginx --proxy proxy
start_sse_mock "$sse_port"

start_quellbox quellbox "http://127.0.0.1:$mock_port/v1"
quellbox_port=$proxy_port_started; quellbox_pid=$proxy_pid
wait_port "$mock_port"; wait_port "$sse_port"; wait_port "$proxy_port"
sleep 0.3
idle_rss=$(rss_kib "$quellbox_pid")
echo "quellbox idle RSS: $idle_rss KiB"
goal "idle resident memory $idle_rss KiB under 10 MB" "$([ "$idle_rss" -lt 10240 ] && echo 1 || echo 0)"

# Connections the mock upstream has accepted so far (one more for asking).
mock_accepts() { curl -s "http://127.0.0.1:$status_port/" | awk 'NR==3 {print $1}'; }

duration=${DURATION:-10s}
selected=("$@")
# Whether a part runs: all of them but profile without arguments, else the ones named.
all() { [ ${#selected[@]} -eq 0 ] && [ "$1" != profile ] && return 0; local x; for x in "${selected[@]}"; do [ "$x" = "$1" ] && return 0; done; return 1; }

if all health; then
  echo "== /health"
  for c in 1 64; do
    wrk_summary "nginx fixed 200, $c conn" -t "$([ $c -eq 1 ] && echo 1 || echo 2)" -c $c -d "$duration" "http://127.0.0.1:$health_port/health"
    wrk_summary "quellbox /health, $c conn" -t "$([ $c -eq 1 ] && echo 1 || echo 2)" -c $c -d "$duration" "http://127.0.0.1:$quellbox_port/health"
  done
  echo "quellbox RSS after /health load: $(rss_kib "$quellbox_pid") KiB (peak $(hwm_kib "$quellbox_pid") KiB)"
fi

content=$(head -c 1800 /dev/zero | tr '\0' 'a')
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
wrk.headers["x-quellbox-bypass"] = "true"
wrk.body = '{"model":"gpt-bench","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"$content"}],"temperature":0.7,"max_tokens":256}'
LUA
if all bypass; then
  echo "== bypass road, 2 KB chat request"
  nginx_pid=$(nginx_worker "$work/nginx-proxy.pid")
  cpu_us_per_request() {  # pid, CPU seconds before, requests
    awk -v a="$(cpu_seconds "$1")" -v b="$2" -v n="$3" 'BEGIN { printf "%.1f", (a - b) * 1e6 / n }'
  }
  for c in 1 64; do
    t=$([ $c -eq 1 ] && echo 1 || echo 2)
    wrk_summary "direct to mock, $c conn" -t $t -c $c -d "$duration" -s "$work/post.lua" "http://127.0.0.1:$mock_port/v1/chat/completions"
    direct_p50=$last_p50_us
    # Both proxies fill their upstream pools first, so that the count below is of steady state.
    on_load_core wrk -t $t -c $c -d 2s -s "$work/post.lua" "http://127.0.0.1:$proxy_port/v1/chat/completions" >/dev/null 2>&1
    on_load_core wrk -t $t -c $c -d 2s -s "$work/post.lua" "http://127.0.0.1:$quellbox_port/v1/chat/completions" >/dev/null 2>&1
    before=$(mock_accepts); cpu_before=$(cpu_seconds "$nginx_pid")
    wrk_summary "nginx reverse proxy, $c conn" -t $t -c $c -d "$duration" -s "$work/post.lua" "http://127.0.0.1:$proxy_port/v1/chat/completions"
    nginx_rps=$last_rps; nginx_p50=$last_p50_us
    nginx_cpu=$(cpu_us_per_request "$nginx_pid" "$cpu_before" "$last_requests")
    nginx_new=$(awk -v n="$(( $(mock_accepts) - before - 1 ))" -v r="$last_requests" 'BEGIN { printf "%.2f", n * 1000 / r }')
    before=$(mock_accepts); cpu_before=$(cpu_seconds "$quellbox_pid")
    wrk_summary "quellbox bypass, $c conn" -t $t -c $c -d "$duration" -s "$work/post.lua" "http://127.0.0.1:$quellbox_port/v1/chat/completions"
    quellbox_cpu=$(cpu_us_per_request "$quellbox_pid" "$cpu_before" "$last_requests")
    quellbox_new=$(awk -v n="$(( $(mock_accepts) - before - 1 ))" -v r="$last_requests" 'BEGIN { printf "%.2f", n * 1000 / r }')
    echo "  new upstream connections per 1,000 requests: nginx $nginx_new, quellbox $quellbox_new"
    if [ $c -eq 1 ]; then
      added_q=$(awk -v a="$last_p50_us" -v d="$direct_p50" 'BEGIN { printf "%.0f", a - d }')
      added_n=$(awk -v a="$nginx_p50" -v d="$direct_p50" 'BEGIN { printf "%.0f", a - d }')
      goal "added p50 at 1 connection: quellbox ${added_q} us, nginx ${added_n} us (at most 0.8x)" \
        "$(ge "$(awk -v n="$added_n" 'BEGIN { print n * 0.8 }')" "$added_q")"
    else
      # CPU time per request stays comparable when the load side caps both proxies.
      echo "  CPU per request: nginx $nginx_cpu us, quellbox $quellbox_cpu us ($(awk -v q="$quellbox_cpu" -v n="$nginx_cpu" 'BEGIN { printf "%.2f", q / n }')x)"
      goal "JSON relay at 64 connections: quellbox $last_rps req/s, nginx $nginx_rps req/s ($(awk -v q="$last_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", q / n }')x, at least 1.25x)" \
        "$(ge "$last_rps" "$(awk -v n="$nginx_rps" 'BEGIN { print n * 1.25 }')")"
      goal "new upstream connections per 1,000 requests at 64 connections: $quellbox_new (at most 1)" "$(ge 1 "$quellbox_new")"
    fi
  done
  echo "quellbox RSS after bypass load: $(rss_kib "$quellbox_pid") KiB (peak $(hwm_kib "$quellbox_pid") KiB)"
fi

stream_body='{"model":"gpt-bench","stream":true,"messages":[{"role":"user","content":"stream please"}]}'
cat > "$work/stream.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$stream_body'
LUA
if all stream; then
  echo "== streaming"
  # Quellbox posts to upstream-url + /chat/completions; point a second instance at the SSE mock.
  start_quellbox quellbox-sse "http://127.0.0.1:$sse_port/fast/v1"
  sq_port=$proxy_port_started; sq_pid=$proxy_pid
  ttfb() {  # url -> median time to first byte in ms over 200 calls
    for _ in $(seq 200); do
      on_load_core curl -s -o /dev/null -w '%{time_starttransfer}\n' -H 'content-type: application/json' -d "$stream_body" "$1"
    done | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int(NR/2)+1]*1000}'
  }
  direct=$(ttfb "http://127.0.0.1:$sse_port/fast/v1/chat/completions")
  via_nginx=$(ttfb "http://127.0.0.1:$sse_proxy_port/fast/v1/chat/completions")
  via_quellbox=$(ttfb "http://127.0.0.1:$sq_port/v1/chat/completions")
  echo "time to first byte (median of 200): direct ${direct} ms, nginx ${via_nginx} ms, quellbox ${via_quellbox} ms"
  added_q=$(awk -v a="$via_quellbox" -v d="$direct" 'BEGIN { printf "%.3f", a - d }')
  added_n=$(awk -v a="$via_nginx" -v d="$direct" 'BEGIN { printf "%.3f", a - d }')
  goal "time to first byte added: quellbox $added_q ms, nginx $added_n ms (at most 0.8x)" \
    "$(ge "$(awk -v n="$added_n" 'BEGIN { print n * 0.8 }')" "$added_q")"

  start_quellbox quellbox-big "http://127.0.0.1:$sse_port/big/v1"
  big_port=$proxy_port_started
  throughput() {
    on_load_core curl -s -o /dev/null -w '%{size_download} %{time_total}\n' -H 'content-type: application/json' -d "$stream_body" "$1" |
      awk '{printf "%.0f MB/s (%d bytes in %.2f s)", $1/$2/1e6, $1, $2}'
  }
  echo "one large stream: direct $(throughput "http://127.0.0.1:$sse_port/big/v1/chat/completions")"
  echo "                  nginx  $(throughput "http://127.0.0.1:$sse_proxy_port/big/v1/chat/completions")"
  echo "                  quellbox $(throughput "http://127.0.0.1:$big_port/v1/chat/completions")"

  wrk_summary "streams direct, 64 conn" -t 2 -c 64 -d "$duration" -s "$work/stream.lua" "http://127.0.0.1:$sse_port/fast/v1/chat/completions"
  wrk_summary "streams via nginx, 64 conn" -t 2 -c 64 -d "$duration" -s "$work/stream.lua" "http://127.0.0.1:$sse_proxy_port/fast/v1/chat/completions"
  nginx_rps=$last_rps
  wrk_summary "streams via quellbox, 64 conn" -t 2 -c 64 -d "$duration" -s "$work/stream.lua" "http://127.0.0.1:$sq_port/v1/chat/completions"
  goal "SSE streams/s at 64 connections: quellbox $last_rps, nginx $nginx_rps ($(awk -v q="$last_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", q / n }')x, at least 1.25x)" \
    "$(ge "$last_rps" "$(awk -v n="$nginx_rps" 'BEGIN { print n * 1.25 }')")"
  echo "quellbox (stream instance) RSS after load: $(rss_kib "$sq_pid") KiB (peak $(hwm_kib "$sq_pid") KiB)"
fi

if all slow; then
  echo "== 5,000 slow streams (ten events, one a second), opened at 1,000 a second"
  start_quellbox quellbox-slow "http://127.0.0.1:$sse_port/slow/v1"
  slow_port=$proxy_port_started; slow_pid=$proxy_pid
  slow_run() {  # label, pid to watch, port, path, rss function
    local label=$1 pid=$2 port=$3 path=$4 rss=$5
    local cpu_before rss_open cpu_open out
    cpu_before=$(cpu_seconds "$pid")
    on_load_core build-bench/bench/stream_client "$port" "$path" 5000 1000 "$stream_body" > "$work/slow-$label.out" &
    local client=$!
    sleep 5  # all opened
    cpu_open=$(awk -v a="$(cpu_seconds "$pid")" -v b="$cpu_before" 'BEGIN { printf "%.0f", (a - b) * 100 / 5 }')
    sleep 2
    rss_open=$($rss)
    wait $client
    out=$(cat "$work/slow-$label.out")
    echo "$label: $out; RSS with all open $rss_open KiB; CPU while opening ${cpu_open}%"
    slow_rss=$rss_open; slow_out=$out; slow_cpu=$cpu_open
  }
  slow_run quellbox "$slow_pid" "$slow_port" /v1/chat/completions "rss_kib $slow_pid"
  q_rss=$slow_rss; q_out=$slow_out; q_cpu=$slow_cpu
  slow_run nginx "$(nginx_worker "$work/nginx-proxy.pid")" "$sse_proxy_port" /slow/v1/chat/completions "nginx_rss_kib $work/nginx-proxy.pid"
  n_rss=$slow_rss; n_cpu=$slow_cpu
  q_done=$(awk '{print $1}' <<<"$q_out"); q_first=$(sed -E 's/.*first event p50 ([0-9.]+) ms.*/\1/' <<<"$q_out")
  goal "all 5,000 slow streams complete through quellbox ($q_done)" "$([ "$q_done" -eq 5000 ] && echo 1 || echo 0)"
  goal "resident memory with 5,000 open: quellbox $q_rss KiB, nginx $n_rss KiB, below 40 MB" \
    "$([ "$q_rss" -le "$n_rss" ] && [ "$q_rss" -lt 40960 ] && echo 1 || echo 0)"
  goal "CPU while they open: quellbox ${q_cpu}%, nginx ${n_cpu}% (no more than nginx's)" "$(ge "$n_cpu" "$q_cpu")"
  goal "first-event p50 under load: $q_first ms (under 5 ms)" "$(ge 5 "$q_first")"
fi

if all h2; then
  echo "== HTTP/2 with prior knowledge (h2load)"
  scripts/install-deps.sh nghttp2-client >/dev/null
  h2_nginx_port=$(free_port)
  cat > "$work/nginx-h2.conf" <<CONF
worker_processes 1;
pid $work/nginx-h2.pid;
error_log $work/nginx-h2.err;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000;
  http2_max_concurrent_streams 128;
  upstream mock { server 127.0.0.1:$mock_port; keepalive 128; }
  server { listen 127.0.0.1:$h2_nginx_port http2;
    location = /health { default_type application/json; return 200 '{"service":"quellbox","status":"healthy","version":"0.1.0"}'; }
    location / { proxy_pass http://mock; proxy_http_version 1.1; proxy_set_header Connection ""; } }
}
CONF
  start_nginx --proxy h2
  start_quellbox quellbox-h2 "http://127.0.0.1:$mock_port/v1"
  h2_port=$proxy_port_started
  wait_port "$h2_nginx_port"
  content=$(head -c 1800 /dev/zero | tr '\0' 'a')
  printf '%s' '{"model":"gpt-bench","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"'"$content"'"}],"temperature":0.7,"max_tokens":256}' > "$work/post.json"
  h2load_summary() {  # label, h2load args...
    local label=$1; shift
    local out; out=$(on_load_core h2load -D "${duration%s}" --warm-up-time=1 "$@" 2>&1)
    local rps ok
    rps=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
    ok=$(awk '/^status codes:/ {print $3, "2xx,", $9, "4xx,", $11, "5xx"}' <<<"$out")
    printf '%-44s %12s req/s   %s\n' "$label" "$rps" "$ok"
    h2_rps=$rps
  }
  for shape in "1 1" "1 100" "8 100"; do
    read -r c m <<<"$shape"
    t=$([ "$c" -eq 1 ] && echo 1 || echo 2)
    h2load_summary "nginx h2 fixed 200, $c conn x $m streams" -t "$t" -c "$c" -m "$m" "http://127.0.0.1:$h2_nginx_port/health"
    h2load_summary "quellbox h2 /health, $c conn x $m streams" -t "$t" -c "$c" -m "$m" "http://127.0.0.1:$h2_port/health"
  done
  for shape in "1 1" "1 100" "8 100"; do
    read -r c m <<<"$shape"
    t=$([ "$c" -eq 1 ] && echo 1 || echo 2)
    bypass=(-d "$work/post.json" -H 'content-type: application/json' -H 'authorization: Bearer bench' -H 'x-quellbox-bypass: true')
    h2load_summary "nginx h2 reverse proxy, $c conn x $m streams" -t "$t" -c "$c" -m "$m" "${bypass[@]}" "http://127.0.0.1:$h2_nginx_port/v1/chat/completions"
    n_rps=$h2_rps
    h2load_summary "quellbox h2 bypass, $c conn x $m streams" -t "$t" -c "$c" -m "$m" "${bypass[@]}" "http://127.0.0.1:$h2_port/v1/chat/completions"
    ratio=$(awk -v q="$h2_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", (n > 0) ? q / n : 0 }')
    goal "h2 bypass, $c conn x $m streams: ${ratio}x nginx's requests/s (at least 1.25x)" "$(ge "$ratio" 1.25)"
  done
fi

if all pipeline; then
  echo "== non-streaming road through the pipeline"
  # The local LLM down: nothing listens on its port, so the classification falls back to keywords.
  start_quellbox quellbox-llm-down "http://127.0.0.1:$mock_port/v1" "http://127.0.0.1:$(free_port)/v1/chat/completions"
  down_port=$proxy_port_started; down_pid=$proxy_pid
  start_quellbox quellbox-llm-up "http://127.0.0.1:$mock_port/v1" "http://127.0.0.1:$llm_port/v1/chat/completions"
  up_port=$proxy_port_started; up_pid=$proxy_pid
  wait_port "$llm_port"

  # A 2 KB request, and one carrying a 200 KB pasted server log (2,500-odd lines, cut to the first 20).
  # Neither holds a shell keyword, so both are forwarded upstream, whichever classifier decides.
  small=$(head -c 1800 /dev/zero | tr '\0' 'a')
  echo "{\"model\":\"gpt-bench\",\"messages\":[{\"role\":\"system\",\"content\":\"You are a helpful assistant.\"},{\"role\":\"user\",\"content\":\"$small\"}],\"temperature\":0.7,\"max_tokens\":256}" > "$work/small.json"
  awk 'BEGIN { printf "{\"model\":\"gpt-bench\",\"messages\":[{\"role\":\"user\",\"content\":\"Why is this slow? Here is the log:\\n";
               for (i = 0; n < 200 * 1024; i++) { line = sprintf("2026-12-16T05:00:00Z [WARN] worker %d: request to /api/item/%d took 1532 ms (retrying)\\n", i % 16, i);
                                                   n += length(line) - 1; printf "%s", line }
               printf "\"}],\"max_tokens\":256}" }' > "$work/log.json"
  for body in small log; do
    for bypass in true false; do
      cat > "$work/$body-$bypass.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-quellbox-bypass"] = "$bypass"
local file = io.open("$work/$body.json", "rb"); wrk.body = file:read("*a"); file:close()
LUA
    done
  done

  # p50 in whole microseconds, from wrk's output.
  p50_us() { printf '%.0f' "$(to_us "$(awk '$1=="50%" {print $2}' <<<"$1")")"; }
  road() {  # label, lua, url, connections: prints the summary and the p50 added over the direct call; sets road_rps
    local out; out=$(on_load_core wrk --latency -t 1 -c "$4" -d "$duration" -s "$2" "$3" 2>&1)
    local p50; p50=$(p50_us "$out")
    road_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    printf '%-44s %12s req/s   p50 %-9s p99 %-9s +%6s us over direct\n' "$1" \
      "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1=="50%" {print $2}' <<<"$out")" \
      "$(awk '$1=="99%" {print $2}' <<<"$out")" "$((p50 - direct_p50))"
    grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/    /' || true
  }
  for body in small log; do
    for c in 1 16; do
      echo "-- $([ $body = small ] && echo '2 KB request' || echo '200 KB pasted log'), $c conn"
      direct_p50=$(p50_us "$(on_load_core wrk --latency -t 1 -c $c -d "$duration" -s "$work/$body-false.lua" "http://127.0.0.1:$mock_port/v1/chat/completions" 2>&1)")
      printf '%-44s %12s                 p50 %-9s\n' "direct to mock" "" "${direct_p50}us"
      road "quellbox bypass" "$work/$body-true.lua" "http://127.0.0.1:$down_port/v1/chat/completions" $c
      road "quellbox pipeline, local LLM down" "$work/$body-false.lua" "http://127.0.0.1:$down_port/v1/chat/completions" $c
      road "quellbox pipeline, mock local LLM" "$work/$body-false.lua" "http://127.0.0.1:$up_port/v1/chat/completions" $c
    done
  done

  echo "-- shell questions, routed local_only, 16 conn"
  start_quellbox quellbox-llm-shell "http://127.0.0.1:$mock_port/v1" "http://127.0.0.1:$shell_llm_port/v1/chat/completions"
  shell_port=$proxy_port_started
  wait_port "$shell_llm_port"
  echo '{"model":"gpt-bench","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"How many files are in src?"}],"max_tokens":256}' > "$work/shell.json"
  for bypass in true false; do
    cat > "$work/shell-$bypass.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-quellbox-bypass"] = "$bypass"
local file = io.open("$work/shell.json", "rb"); wrk.body = file:read("*a"); file:close()
LUA
  done
  direct_p50=$(p50_us "$(on_load_core wrk --latency -t 1 -c 16 -d "$duration" -s "$work/shell-false.lua" "http://127.0.0.1:$mock_port/v1/chat/completions" 2>&1)")
  printf '%-44s %12s                 p50 %-9s\n' "direct to mock" "" "${direct_p50}us"
  road "quellbox bypass" "$work/shell-true.lua" "http://127.0.0.1:$shell_port/v1/chat/completions" 16
  bypass_rps=$road_rps
  road "quellbox pipeline, answered by the local LLM" "$work/shell-false.lua" "http://127.0.0.1:$shell_port/v1/chat/completions" 16
  local_rps=$road_rps
  road "quellbox pipeline, local LLM down: upstream" "$work/shell-false.lua" "http://127.0.0.1:$down_port/v1/chat/completions" 16
  road "quellbox bypass, 2 KB request" "$work/small-true.lua" "http://127.0.0.1:$down_port/v1/chat/completions" 16
  down_bypass_rps=$road_rps
  road "quellbox pipeline, local LLM down, 2 KB" "$work/small-false.lua" "http://127.0.0.1:$down_port/v1/chat/completions" 16
  down_rps=$road_rps
  echo "local answers $local_rps req/s beside bypass $bypass_rps req/s: $(awk -v a="$local_rps" -v b="$bypass_rps" 'BEGIN { printf "%.2f", a / b }')x"
  goal "local answers at least 0.5x the bypass road's requests per second" "$(ge "$local_rps" "$(awk -v b="$bypass_rps" 'BEGIN { print b / 2 }')")"
  echo "local LLM down, 2 KB request: $down_rps req/s beside bypass $down_bypass_rps req/s: $(awk -v a="$down_rps" -v b="$down_bypass_rps" 'BEGIN { printf "%.2f", a / b }')x"
  goal "pipeline with the local LLM down at least 0.8x the bypass road" "$(ge "$down_rps" "$(awk -v b="$down_bypass_rps" 'BEGIN { print b * 0.8 }')")"
  echo "quellbox (local LLM down) RSS after load: $(rss_kib "$down_pid") KiB (peak $(hwm_kib "$down_pid") KiB)"
  echo "quellbox (mock local LLM) RSS after load: $(rss_kib "$up_pid") KiB (peak $(hwm_kib "$up_pid") KiB)"
  echo "in-memory stages on the 200 KB log (bench/pipeline_bench):"
  build-bench/bench/pipeline_bench --benchmark_min_time=0.2 2>/dev/null | grep -E '^BM_' | sed 's/^/    /'
  echo "the classification prompt for a pasted log (bench/intent_bench):"
  prompt_us=$(build-bench/bench/intent_bench --benchmark_filter='BoundedClassificationPrompt/2097152' \
    --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null | awk -F, '/BoundedClassificationPrompt/ {print $4}')
  echo "    2 MB paste: $prompt_us us"
  goal "the bounded classification prompt for a 2 MB paste under 1 ms" "$(ge 1000 "$prompt_us")"
fi

if all cache; then
  echo "== response cache, 64 conn, 2 KB request"
  llm="http://127.0.0.1:$llm_port/v1/chat/completions"
  start_quellbox quellbox-cache-on "http://127.0.0.1:$mock_port/v1" "$llm" "$(printf 'cache:\n  cache-dir: "%s"' "$work/cache-on")"
  on_port=$proxy_port_started
  start_quellbox quellbox-cache-off "http://127.0.0.1:$mock_port/v1" "$llm" "$(printf 'cache:\n  enabled: false')"
  off_port=$proxy_port_started
  wait_port "$llm_port"
  content=$(head -c 1800 /dev/zero | tr '\0' 'a')
  request_body() {  # the user message's text
    printf '{"model":"gpt-bench","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":"%s"}],"temperature":0,"max_tokens":256}' "$1"
  }
  for kind in hit bypass; do
    cat > "$work/cache-$kind.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
wrk.headers["x-quellbox-bypass"] = "$([ $kind = bypass ] && echo true || echo false)"
wrk.body = '$(request_body "$content")'
LUA
  done
  # Every request new: the thread's number and a counter make its message unique.
  cat > "$work/cache-miss.lua" <<LUA
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
local n = 0
request = function()
  n = n + 1
  local body = '$(request_body "@")'
  body = body:gsub("@", id .. "-" .. n .. "-$content", 1)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json", ["Authorization"] = "Bearer bench"}, body)
end
LUA
  curl -s -o /dev/null -H 'content-type: application/json' -H 'authorization: Bearer bench' \
    -d "$(request_body "$content")" "http://127.0.0.1:$on_port/v1/chat/completions"  # stores the hit
  wrk_summary "quellbox bypass (cache on)" -t 2 -c 64 -d "$duration" -s "$work/cache-bypass.lua" "http://127.0.0.1:$on_port/v1/chat/completions"
  bypass_rps=$last_rps
  wrk_summary "quellbox cache hits" -t 2 -c 64 -d "$duration" -s "$work/cache-hit.lua" "http://127.0.0.1:$on_port/v1/chat/completions"
  hit_rps=$last_rps
  goal "cache hits at 64 connections: $hit_rps req/s, $(awk -v h="$hit_rps" -v b="$bypass_rps" 'BEGIN { printf "%.2f", h / b }')x the bypass road (at least 3x)" \
    "$(ge "$hit_rps" "$(awk -v b="$bypass_rps" 'BEGIN { print b * 3 }')")"
  wrk_summary "pipeline misses, cache off" -t 2 -c 64 -d "$duration" -s "$work/cache-miss.lua" "http://127.0.0.1:$off_port/v1/chat/completions"
  off_rps=$last_rps
  wrk_summary "pipeline misses, cache on" -t 2 -c 64 -d "$duration" -s "$work/cache-miss.lua" "http://127.0.0.1:$on_port/v1/chat/completions"
  on_rps=$last_rps
  goal "misses with the cache on: $on_rps req/s beside $off_rps off ($(awk -v a="$on_rps" -v b="$off_rps" 'BEGIN { printf "%.1f", (1 - a / b) * 100 }') % less, at most 5 %)" \
    "$(ge "$on_rps" "$(awk -v b="$off_rps" 'BEGIN { print b * 0.95 }')")"
  echo "cache store after the run: $(du -sh "$work/cache-on" | cut -f1)"
fi

if all metrics; then
  echo "== metrics: cost on the bypass road, 64 conn, and a scrape with 1,000 models"
  start_quellbox quellbox-metrics "http://127.0.0.1:$mock_port/v1"
  m_port=$proxy_port_started; m_pid=$proxy_pid
  # Recording one bypass request's metrics, alone on one thread, in nanoseconds of CPU.
  record_ns=$(build-bench/bench/metrics_bench --benchmark_filter='^BM_RecordRequest/real_time/threads:1$' \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_RecordRequest/ {printf "%.1f", $4}')
  echo "recording one bypass request's metrics: $record_ns ns CPU (bench/metrics_bench)"
  # Runs the bypass load and prints requests per second, quellbox's CPU microseconds per request and
  # the share of them that recording takes.
  bypass_cpu() {  # label
    local before after out requests rps cpu_us
    before=$(cpu_seconds "$m_pid")
    out=$(on_load_core wrk -t 2 -c 64 -d "$duration" -s "$work/post.lua" "http://127.0.0.1:$m_port/v1/chat/completions" 2>&1)
    after=$(cpu_seconds "$m_pid")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    cpu_us=$(awk -v a="$after" -v b="$before" -v n="$requests" 'BEGIN {printf "%.1f", (a - b) * 1e6 / n}')
    printf '%-44s %12s req/s   %s us CPU per request, %s %% of it recording metrics\n' "$1" "$rps" "$cpu_us" \
      "$(awk -v r="$record_ns" -v c="$cpu_us" 'BEGIN {printf "%.2f", r / 1000 / c * 100}')"
  }
  on_load_core wrk -t 2 -c 64 -d 3s -s "$work/post.lua" "http://127.0.0.1:$m_port/v1/chat/completions" > /dev/null 2>&1  # warm-up
  for round in 1 2; do
    bypass_cpu "bypass, no scraping (round $round)"
    ( while :; do curl -s -o /dev/null "http://127.0.0.1:$m_port/metrics"; sleep 1; done ) & scraper=$!
    bypass_cpu "bypass, /metrics scraped every second ($round)"
    kill "$scraper"; wait "$scraper" 2>/dev/null || true
  done

  seq -f '%04g' 1000 | xargs -P 4 -I{} curl -s -o /dev/null -H 'content-type: application/json' \
    -H 'x-quellbox-bypass: true' -d '{"model":"vendor/model-{}-instruct","messages":[{"role":"user","content":"hi"}]}' \
    "http://127.0.0.1:$m_port/v1/chat/completions"
  models=$(curl -s "http://127.0.0.1:$m_port/metrics" | grep -c '^quellbox_model_requests_total{')
  scrape_ms=$(for _ in $(seq 50); do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$m_port/metrics"; done |
    sort -n | awk '{a[NR]=$1} END {printf "median %.2f ms, max %.2f ms", a[int(NR/2)+1]*1000, a[NR]*1000}')
  echo "/metrics with $models models ($(curl -s "http://127.0.0.1:$m_port/metrics" | wc -c) bytes), 50 scrapes: $scrape_ms"
fi

if all profile; then
  echo "== profile of the bypass relay, 64 conn"
  scripts/install-deps.sh linux-perf >/dev/null
  # An uprobe on libc's malloc counts every allocation (operator new included) of the process watched.
  # awk reads the whole list: quitting early would end ldconfig with a broken pipe, which fails the script.
  libc=$(ldconfig -p | awk '/libc\.so\.6 .*x86-64/ && !path {path = $NF} END {print path}')
  perf probe -q -x "$libc" --add malloc 2>/dev/null || true
  allocations_per_request() {  # label, pid, url
    perf stat -x, -e probe_libc:malloc -p "$2" -o "$work/mallocs.csv" & local stat_pid=$!
    sleep 0.5
    local out; out=$(on_load_core wrk -t 2 -c 64 -d 5s -s "$work/post.lua" "$3" 2>&1)
    kill -INT "$stat_pid"; wait "$stat_pid" || true
    local calls; calls=$(awk -F, '/probe_libc:malloc/ {print $1}' "$work/mallocs.csv")
    printf '%-44s %8s allocations per request\n' "$1" "$(awk -v a="$calls" -v r="$(awk '/requests in/ {print $1}' <<<"$out")" 'BEGIN { printf "%.1f", a / r }')"
  }
  allocations_per_request "nginx reverse proxy" "$(nginx_worker "$work/nginx-proxy.pid")" "http://127.0.0.1:$proxy_port/v1/chat/completions"
  allocations_per_request "quellbox bypass" "$quellbox_pid" "http://127.0.0.1:$quellbox_port/v1/chat/completions"
  perf record -q -g -o "$work/perf.data" -p "$quellbox_pid" -- sleep 5 >/dev/null 2>&1 &
  perf_pid=$!
  on_load_core wrk -t 2 -c 64 -d 5s -s "$work/post.lua" "http://127.0.0.1:$quellbox_port/v1/chat/completions" >/dev/null 2>&1
  wait $perf_pid || true
  echo "top of the profile (self time):"
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-140 | head -30 || true
fi
