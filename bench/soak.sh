#!/usr/bin/env bash
# Soak tests: one proxy under long traffic, watching its resident memory and open descriptors.
#
#   bench/soak.sh            a million mixed requests (REQUESTS=1000000 BATCH=100000 by default)
#   bench/soak.sh hostile    DURATION seconds (600 by default) of hostile input beside normal traffic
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
#
# The hostile mode runs bench/hostile_clients.py beside normal traffic (bypassed and streamed requests
# whose every answer is checked): request bodies with endless chunk extensions or trailers, a
# Transfer-Encoding that does not end in chunked, wrong Host headers, long random model names (bypassed
# and streamed from a failing upstream, so they reach the counters and the error log), an upstream that
# declares a petabyte Content-Length, connections beyond server.max-connections, an HTTP/2 client that
# opens 100 streams with a receive window of 0 (h2load), and a CONNECT proxy that sends a made-up answer
# after its 200 (the local model is reached over https through it). Each kind's outcomes are counted.
# Goals: resident memory within 10 % of its level after the first minute, descriptors back to the idle
# count at the end, and every normal answer as expected.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_setup

mode=${1:-mix}
requests=${REQUESTS:-1000000}
batch=${BATCH:-100000}
up_port=$(free_port); sse_port=$(free_port); liar_port=$(free_port); tls_port=$(free_port)
connect_port=$(free_port)

# The hostile mode's local model server speaks TLS, reached through the lying CONNECT proxy.
tls_server=""
if [ "$mode" = hostile ]; then
  scripts/install-deps.sh nghttp2-client python3 >/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  tls_server="server { listen 127.0.0.1:$tls_port ssl; ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem; location / { default_type application/json; return 200 '$completion'; } }"
fi

start_nginx soak 1 "
  map \$http_authorization \$soak_answer { default ok; \"Bearer fail\" fail; \"Bearer reset\" reset;
                                          \"Bearer stream\" stream; \"Bearer hangup\" slow; \"Bearer huge\" huge; }
  upstream sse { server 127.0.0.1:$sse_port; keepalive 64; }
  server { listen 127.0.0.1:$up_port; client_max_body_size 4m;
    location / {
      if (\$soak_answer = fail) { return 503 '{\"error\":{\"message\":\"overloaded\"}}'; }
      if (\$soak_answer = reset) { return 444; }
      if (\$soak_answer = stream) { rewrite ^ /fast/ last; }
      if (\$soak_answer = slow) { rewrite ^ /slow/ last; }
      if (\$soak_answer = huge) { rewrite ^ /huge/ last; }
      default_type application/json; return 200 '$completion';
    }
    location ~ ^/(fast|slow)/ { proxy_pass http://sse; proxy_http_version 1.1; proxy_set_header Connection \"\";
                                proxy_buffering off; proxy_read_timeout 3600s; }
    location /huge/ { proxy_pass http://127.0.0.1:$liar_port; proxy_http_version 1.1; proxy_buffering off; }
  }
  $tls_server"
start_sse_mock "$sse_port"
wait_port "$up_port"; wait_port "$sse_port"

report() {  # label
  printf '%-28s RSS %8s KiB   descriptors %5s\n' "$1" "$(rss_kib "$pid")" "$(fd_count "$pid")"
}

if [ "$mode" = hostile ]; then
  duration=${DURATION:-600}
  max_connections=300
  # Unknown keys are ignored, so this runs against a proxy without those settings as well.
  QUELLBOX_SERVER_KEYS="  max-connections: $max_connections
  client-write-timeout-secs: 10
  client-body-timeout-secs: 10" QUELLBOX_LOGGING_KEYS="  file: \"soak-file.log\"" \
  QUELLBOX_WRAPPER="env http_proxy= no_proxy= https_proxy=http://127.0.0.1:$connect_port SSL_CERT_FILE=$work/cert.pem" \
    start_quellbox soak "http://127.0.0.1:$up_port/v1" "https://127.0.0.1:$tls_port/local/chat/completions"
  port=$proxy_port_started; pid=$proxy_pid

  # Normal traffic: bypassed answers must be the upstream's completion, streams must end with [DONE].
  cat > "$work/normal.lua" <<LUA
local completion = [[$completion]]
local headers = function(authorization, bypass)
  local h = {["Content-Type"] = "application/json", ["Authorization"] = authorization}
  if bypass then h["x-quellbox-bypass"] = "true" end
  return h
end
local body = function(stream)
  return '{"model":"gpt-soak",' .. (stream and '"stream":true,' or '') ..
         '"messages":[{"role":"user","content":"please refactor the parser"}]}'
end
local mix = {
  wrk.format("POST", "/v1/chat/completions", headers("Bearer ok", true), body(false)),
  wrk.format("POST", "/v1/chat/completions", headers("Bearer stream", false), body(true)),
}
local threads = {}
setup = function(thread) table.insert(threads, thread) end
sent, good, bad = 0, 0, 0
request = function()
  sent = sent + 1
  return mix[sent % #mix + 1]
end
-- Answers on a thread's connections interleave, so each is judged by what it is.
response = function(status, headers, body)
  local ok
  if body:sub(1, 6) == "data: " then ok = status == 200 and body:sub(-14) == "data: [DONE]\n\n"
  else ok = status == 200 and body == completion end
  if ok then good = good + 1 else bad = bad + 1 end
end
done = function(summary, latency, requests)
  local g, b = 0, 0
  for _, thread in ipairs(threads) do g = g + thread:get("good"); b = b + thread:get("bad") end
  io.write(string.format("normal answers: %d as expected, %d not\n", g, b))
end
LUA
  printf '{"model":"gpt-soak","stream":true,"messages":[{"role":"user","content":"hold this stream"}]}' > "$work/h2.json"

  sleep 1
  report "start (idle)"
  idle_fds=$(fd_count "$pid")
  on_load_core wrk -t 1 -c 16 -d "${duration}s" --timeout 30s -s "$work/normal.lua" \
    "http://127.0.0.1:$port/v1/chat/completions" > "$work/wrk.out" 2>&1 & wrk_pid=$!
  on_load_core python3 bench/hostile_clients.py --proxy-port "$port" --seconds "$duration" \
    --liar-port "$liar_port" --connect-proxy-port "$connect_port" --tunnel-port "$tls_port" \
    --max-connections "$max_connections" --h2-body "$work/h2.json" > "$work/hostile.out" 2>&1 & hostile_pid=$!

  base_rss=0; peak_after=0; started=$(date +%s)
  while kill -0 "$wrk_pid" 2>/dev/null; do
    sleep 10
    kill -0 "$pid" 2>/dev/null || { echo "the proxy died"; break; }
    elapsed=$(( $(date +%s) - started ))
    rss=$(rss_kib "$pid")
    if [ "$elapsed" -ge 60 ]; then
      [ "$base_rss" -eq 0 ] && base_rss=$rss
      [ "$rss" -gt "$peak_after" ] && peak_after=$rss
    fi
    [ $((elapsed % 60)) -lt 10 ] && report "after ${elapsed}s"
  done
  wait "$wrk_pid" || true
  wait "$hostile_pid" || true
  report "load ended"
  # Pooled upstream connections close after 30 idle seconds.
  sleep 35
  report "end (idle again)"
  end_rss=$(rss_kib "$pid"); end_fds=$(fd_count "$pid")

  echo "normal traffic:"; grep -E "requests in|Socket errors|Non-2xx|normal answers" "$work/wrk.out" | sed 's/^ */    /'
  echo "hostile input (outcome=count):"; sed 's/^/    /' "$work/hostile.out"
  [ "$base_rss" -eq 0 ] && base_rss=$end_rss
  growth() { awk -v a="$base_rss" -v b="$1" 'BEGIN {printf "%.1f", (b - a) * 100 / a}'; }
  echo "RSS after the first minute: $base_rss KiB; highest since: $peak_after KiB ($(growth "$peak_after") %);" \
       "end: $end_rss KiB ($(growth "$end_rss") %); peak RSS: $(hwm_kib "$pid") KiB"
  echo "descriptors: idle $idle_fds, end $end_fds"
  if [ "$end_fds" -gt "$idle_fds" ]; then
    echo "the proxy's descriptors at the end, by kind: $(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' |
      sed 's/:.*//' | sort | uniq -c | awk '{printf "%s %s  ", $2, $1}')"
    echo "the proxy's connections at the end (state, local, peer):"
    ss -tanpH | grep "pid=$pid," | awk '{print "    " $1, $4, $5}'
  fi
  echo "log: $(wc -c < "$work/soak.log") bytes on the terminal, $(cat "$work"/soak-file.log.* 2>/dev/null | wc -c) in the file"
  bad=$(awk '/normal answers/ {print $6}' "$work/wrk.out"); bad=${bad:-unknown}
  goal "resident memory within 10 % of its level after the first minute" \
    "$(awk -v a="$base_rss" -v p="$peak_after" -v e="$end_rss" 'BEGIN { print (p <= a * 1.1 && e <= a * 1.1) ? 1 : 0 }')"
  goal "descriptors back to the idle count" "$([ "$end_fds" -le "$idle_fds" ] && echo 1 || echo 0)"
  goal "every normal answer as expected" "$([ "$bad" = 0 ] && echo 1 || echo 0)"
  exit 0
fi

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
