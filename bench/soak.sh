#!/usr/bin/env bash
# Soak test: a million mixed requests through one proxy at 64 connections, watching its resident
# memory and open descriptors.
#
#   bench/soak.sh            (REQUESTS=1000000 BATCH=100000 by default)
#
# The mix, in turn on every connection: bypassed requests (3 in 10), streamed ones relayed from
# bench/sse_mock (2), requests for the local model (2), requests through the non-streaming road (1),
# and failing upstream calls: a 503 answer (1) and a connection the upstream closes without answering
# (1). Beside them, a client keeps opening slow streams and hanging up half a second into each.
# One nginx stands in for the upstream and the local LLM server and picks its answer by the
# authorization header the proxy forwards.
#
# Resident memory (KiB) and open descriptors are printed at the start, after every batch, and at the
# end once the proxy's idle upstream connections have timed out. Goal: under 5 % growth from the
# first batch to the end, and the descriptors back to the idle count.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_setup

requests=${REQUESTS:-1000000}
batch=${BATCH:-100000}
up_port=$(free_port); sse_port=$(free_port)

start_nginx soak 1 "
  map \$http_authorization \$soak_answer { default ok; \"Bearer fail\" fail; \"Bearer reset\" reset;
                                          \"Bearer stream\" stream; \"Bearer hangup\" slow; }
  upstream sse { server 127.0.0.1:$sse_port; keepalive 64; }
  server { listen 127.0.0.1:$up_port;
    location / {
      if (\$soak_answer = fail) { return 503 '{\"error\":{\"message\":\"overloaded\"}}'; }
      if (\$soak_answer = reset) { return 444; }
      if (\$soak_answer = stream) { rewrite ^ /fast/ last; }
      if (\$soak_answer = slow) { rewrite ^ /slow/ last; }
      default_type application/json; return 200 '$completion';
    }
    location ~ ^/(fast|slow)/ { proxy_pass http://sse; proxy_http_version 1.1; proxy_set_header Connection \"\";
                                proxy_buffering off; proxy_read_timeout 3600s; }
  }"
start_sse_mock "$sse_port"
wait_port "$up_port"; wait_port "$sse_port"
start_quellbox soak "http://127.0.0.1:$up_port/v1" "http://127.0.0.1:$up_port/local/chat/completions"
port=$proxy_port_started; pid=$proxy_pid

cat > "$work/mix.lua" <<'LUA'
local limit = tonumber(os.getenv("SOAK_PER_THREAD"))
local done_file = os.getenv("SOAK_DONE_FILE")
local chat = function(model, extra)
  return '{"model":"' .. model .. '","messages":[{"role":"user","content":"please refactor the parser of ' ..
         'this module and explain the change"}]' .. (extra or "") .. '}'
end
local post = function(authorization, body, bypass)
  local headers = {["Content-Type"] = "application/json", ["Authorization"] = authorization}
  if bypass then headers["x-quellbox-bypass"] = "true" end
  return wrk.format("POST", "/v1/chat/completions", headers, body)
end
local mix = {
  post("Bearer ok", chat("gpt-soak"), true),
  post("Bearer stream", chat("gpt-soak", ',"stream":true')),
  post("Bearer ok", chat("local-model")),
  post("Bearer ok", chat("gpt-soak"), true),
  post("Bearer fail", chat("gpt-soak"), true),
  post("Bearer stream", chat("gpt-soak", ',"stream":true')),
  post("Bearer ok", chat("gpt-soak")),
  post("Bearer ok", chat("local-model")),
  post("Bearer reset", chat("gpt-soak"), true),
  post("Bearer ok", chat("gpt-soak"), true),
}
local sent, answered = 0, 0
request = function()
  sent = sent + 1
  return mix[sent % #mix + 1]
end
response = function(status, headers, body)
  answered = answered + 1
  if answered == limit then
    -- A stopped thread sends nothing more, but wrk itself waits out its duration: the script
    -- interrupts it once every thread is done.
    wrk.thread:stop()
    local file = io.open(done_file, "a")
    file:write("done\n")
    file:close()
  end
end
LUA

# Opens slow streams (one event a second) and hangs up half a second into each, until the file
# $work/stop exists; prints how many.
hang_up_streams() {
  local count=0
  while [ ! -e "$work/stop" ]; do
    curl -s -o /dev/null -m 0.5 -H 'content-type: application/json' -H 'authorization: Bearer hangup' \
      -d '{"model":"gpt-soak","stream":true,"messages":[{"role":"user","content":"stream slowly"}]}' \
      "http://127.0.0.1:$port/v1/chat/completions" || true
    count=$((count + 1))
  done
  echo "$count"
}

report() {  # label
  printf '%-28s RSS %8s KiB   descriptors %5s\n' "$1" "$(rss_kib "$pid")" "$(fd_count "$pid")"
}
sleep 1
report "start (idle)"
idle_fds=$(fd_count "$pid")

done_requests=0
hangups=0
first_rss=0
while [ "$done_requests" -lt "$requests" ]; do
  rm -f "$work/stop" "$work/done"
  touch "$work/done"
  hang_up_streams > "$work/hangups" & hangup_pid=$!
  SOAK_PER_THREAD=$((batch / 2)) SOAK_DONE_FILE="$work/done" wrk -t 2 -c 64 -d 3600s --timeout 30s \
    -s "$work/mix.lua" "http://127.0.0.1:$port/v1/chat/completions" > "$work/wrk.out" 2>&1 & wrk_pid=$!
  while [ "$(wc -l < "$work/done")" -lt 2 ]; do sleep 0.5; done
  kill -INT "$wrk_pid"
  wait "$wrk_pid" || true
  touch "$work/stop"
  wait "$hangup_pid"
  done_requests=$((done_requests + batch))
  hangups=$((hangups + $(cat "$work/hangups")))
  grep -E "requests in|Non-2xx|Socket errors" "$work/wrk.out" | sed 's/^ */    /'
  report "after $done_requests (+$hangups hang-ups)"
  [ "$first_rss" -eq 0 ] && first_rss=$(rss_kib "$pid")
done

# Pooled upstream connections close after 30 idle seconds.
sleep 35
report "end (idle again)"
end_rss=$(rss_kib "$pid")
echo "RSS growth from the first batch to the end: $(awk -v a="$first_rss" -v b="$end_rss" 'BEGIN {printf "%.1f", (b - a) * 100 / a}') %"
echo "descriptors: idle $idle_fds, end $(fd_count "$pid")"
echo "peak RSS: $(hwm_kib "$pid") KiB; proxy errors logged: $(grep -c ERROR "$work/soak.log" || true)"
